/*
 * Checks the logger's lines, level handling and output through its public calls. Most tests share
 * a fixture whose sink gathers lines in memory and whose fake level source hands over a stored
 * level, then blocks until a test pushes another. The logger's state belongs to the process, so
 * tests reset it before setting a source, a format or a sink, and the source is asked when the
 * first message needs a level. Tests of fatal exits run in a child process and compare its
 * standard error, while those of the real writer send standard output to a temporary file and read
 * it back.
 */
#include "logging/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "json/json.h"
#include "timeutil/timeutil.h"

namespace {

using namespace std::chrono_literals;

// The stored level as the configuration store would hand it over.
class FakeUpdates : public logging::LevelUpdates {
  public:
    // Blocks until a value is queued or the source is closed. The queue is looked at before the
    // closed flag counts, so values pushed before Close are still delivered in order, and false
    // comes when it is both closed and drained.
    bool Next(std::string& level) override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return false;
        level = queue_.front();
        queue_.pop_front();
        return true;
    }
    void Push(std::string level) {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(level));
        cv_.notify_all();
    }
    // Wakes a reader blocked in Next, which would otherwise wait for a value that no test will
    // push.
    void Close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> queue_;
    bool closed_ = false;
};

// Fixture that gives each test a freshly reset logger and a sink writing into lines_. Tests pick
// the level source themselves with StoreHolds or StoreUnreachable, and can push later levels
// through updates_.
class LoggingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logging::ResetForTesting();
        // The sink may run on a thread of the test's own, so it takes the lock that Lines() takes.
        // Each line is copied into a string, so nothing depends on the view after the call
        // returns.
        logging::SetOutput([this](std::string_view line) {
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
        });
    }
    void TearDown() override {
        // Closing comes before the reset so that a thread still waiting in Next gets false and can
        // end.
        updates_->Close();
        logging::ResetForTesting();
    }

    // The store holds `level`; later values come through updates_.
    void StoreHolds(std::string level,
                    std::chrono::milliseconds retryInterval = logging::kDefaultLevelRetryInterval) {
        // The level is captured by value because the source is called later, at the first message
        // that needs it, when the argument of StoreHolds is gone. Each call is counted so that
        // tests can tell how often the store was asked.
        logging::SetLevelSource(
            [this, level] {
                ++sourceCalls_;
                return errs::Result<logging::LevelWatch>{{level, updates_}, {}};
            },
            retryInterval);
    }
    // Each attempt gives an error and an empty watch, so there is neither a level nor a source of
    // later ones. The interval sets how long the logger waits before it asks again.
    void StoreUnreachable(std::chrono::milliseconds retryInterval) {
        logging::SetLevelSource(
            [this] {
                ++sourceCalls_;
                return errs::Result<logging::LevelWatch>{{}, errs::NewText("connection refused")};
            },
            retryInterval);
    }
    // Returns a copy taken under the lock, so a test can inspect it while other threads go on
    // logging.
    std::vector<std::string> Lines() {
        std::lock_guard lock(mu_);
        return lines_;
    }
    // Polls once a millisecond for up to five seconds. A pushed level takes effect on another
    // thread at no fixed moment, so tests wait for the state itself and fail on a false result
    // instead of hanging.
    template <class Pred>
    bool WaitFor(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Shared with the watch that the source returns, so the queue stays alive for as long as
    // either the fixture or the logger holds it.
    std::shared_ptr<FakeUpdates> updates_ = std::make_shared<FakeUpdates>();
    std::atomic<int> sourceCalls_{0};
    std::mutex mu_;
    std::vector<std::string> lines_;
};

TEST_F(LoggingTest, LineFormatPerLevel) {
    StoreHolds("info");
    // The context's error must not show up in the text lines below, nor must its module and
    // operation; the text format leaves all three out.
    const logging::LogFields f{"COLLECTOR", "INIT", errs::NewText("not written")};
    // Operands are joined with a space where neither neighbour is a string: 3 and 4 are parted,
    // while the blank after "plain" is the string's own. By the same rule "e1" and its error run
    // together as "e1cause".
    f.Info("plain ", 3, 4);
    f.Infof("count %d of %s", 2, "five");
    f.Warnf("careful");
    f.Errorf("failed: %v", errs::New(errs::ErrInternalError, "m"));
    logging::Error("e1", errs::NewText("cause"));
    f.Debugf("not at info");
    // An empty message leaves out the msg field altogether, so the line holds the level alone.
    logging::Info("");
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "level=\"info\" msg=\"plain 3 4\"\n",
                           "level=\"info\" msg=\"count 2 of five\"\n",
                           "level=\"warning\" msg=\"careful\"\n",
                           "level=\"error\" msg=\"failed: ErrInternalError: m\"\n",
                           "level=\"error\" msg=\"e1cause\"\n",
                           "level=\"info\"\n",
                       }));
}

TEST_F(LoggingTest, EscapesInsideQuotedValue) {
    StoreHolds("info");
    // Covers the short escapes for newline, quote, backslash, tab and bell, and a byte that is not
    // valid UTF-8, which comes out as the four characters \xfe.
    logging::Info("two\nlines \"quoted\" back\\slash tab\t bell\x07 bad\xfe");
    EXPECT_EQ(
        Lines(),
        (std::vector<std::string>{
            "level=\"info\" msg=\"two\\nlines \\\"quoted\\\" back\\\\slash tab\\t bell\\a bad\\xfe\"\n"}));
    // A newline that ends the message is escaped like any other, so it neither vanishes nor ends
    // the record early.
    logging::Infof("trailing newline\n");
    EXPECT_EQ(Lines().back(), "level=\"info\" msg=\"trailing newline\\n\"\n");
}

// Valid UTF-8 without a control byte.
bool PrintableUTF8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // Control bytes and DEL are refused first. Other bytes below 0x80 stand for themselves,
        // and the rest must decode as a whole sequence, with a decoded length of 0 taken as
        // malformed.
        if (c < 0x20 || c == 0x7f) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        const gofmt::Rune r = gofmt::DecodeRune(s, i);
        if (r.len == 0) return false;
        i += static_cast<size_t>(r.len);
    }
    return true;
}

// The same calls in both formats. The text line is the contract's, unchanged; the JSON line is one
// object that the service's own parser reads back, holding every field of the text line and the
// module, operation and error of the call's context, whatever bytes the message holds.
TEST_F(LoggingTest, BothFormatsCarryEveryField) {
    StoreHolds("info");
    const logging::LogFields ctx{"COLLECTOR", "INIT", errs::New(errs::ErrInternalError, "m")};
    const logging::LogFields bare{"AREST", "JWTTOKEN", {}};
    // The NUL is appended as a character, since building a string from a literal stops at the
    // first NUL. The literal is split before "end" because a hex escape takes in all hex digits
    // that follow, and the "e" would become part of \xa8.
    const std::string hostile = std::string("say \"hi\"\nthen\ttab \\ bell\x07 nul") + '\0' +
                                " del\x7f bad\xfe cut\xe2\x82 \xc3\xa9 \xe2\x80\xa8"
                                "end";
    // What the parser gives back: each byte that is not part of valid UTF-8 becomes U+FFFD, bytes
    // ef bf bd. The lone \xfe gives one, the cut sequence e2 82 gives two, and the valid é and
    // U+2028 are unchanged.
    const std::string hostileParsed =
        std::string("say \"hi\"\nthen\ttab \\ bell\x07 nul") + '\0' +
        " del\x7f bad\xef\xbf\xbd cut\xef\xbf\xbd\xef\xbf\xbd \xc3\xa9 \xe2\x80\xa8"
        "end";
    using Members = std::map<std::string, std::string>;
    struct Case {
        std::string name;
        std::function<void()> log;
        std::string text;  // without the newline
        Members json;      // without the time
    };
    const Case cases[] = {
        {"package level",
         [] { logging::Info("plain ", 3, 4); },
         R"(level="info" msg="plain 3 4")",
         {{"level", "info"}, {"msg", "plain 3 4"}}},
        {"empty message", [] { logging::Info(""); }, R"(level="info")", {{"level", "info"}, {"msg", ""}}},
        {"context with an error",
         [&] { ctx.Warnf("careful %d", 1); },
         R"(level="warning" msg="careful 1")",
         {{"level", "warning"},
          {"msg", "careful 1"},
          {"module", "COLLECTOR"},
          {"op", "INIT"},
          {"error", "ErrInternalError: m"}}},
        {"context without an error",
         [&] { bare.Errorf("refused"); },
         R"(level="error" msg="refused")",
         {{"level", "error"}, {"msg", "refused"}, {"module", "AREST"}, {"op", "JWTTOKEN"}}},
        {"hostile message",
         [&] { logging::Infof("%s", hostile); },
         R"(level="info" msg="say \"hi\"\nthen\ttab \\ bell\a nul\x00 del\x7f bad\xfe cut\xe2\x82 é \u2028end")",
         {{"level", "info"}, {"msg", hostileParsed}}},
        {"fields of the call's own",
         [&] {
             // The call's own fields appear in the JSON line beside module and op, while the
             // expected text line keeps just level and msg. The \xff in a field value is replaced
             // just as it is in a message.
             bare.ErrorWithFields({{"client", "127.0.0.1:4242"}, {"odd", "a\"b\xff"}}, "/p");
         },
         R"(level="error" msg="/p")",
         {{"level", "error"},
          {"msg", "/p"},
          {"module", "AREST"},
          {"op", "JWTTOKEN"},
          {"client", "127.0.0.1:4242"},
          {"odd", "a\"b\xef\xbf\xbd"}}},
        {"a block's line",
         [] {
             // The block is local to the lambda, so it has been destroyed, and its line written,
             // by the time the loop reads Lines().
             logging::LineBlock block(logging::Level::Info);
             block.Add({"Added File Info with records ", "x\ny"});
         },
         R"(level="info" msg="Added File Info with records x\ny")",
         {{"level", "info"}, {"msg", "Added File Info with records x\ny"}}},
    };
    // Picks out the keys of a text line: lower-case letters at the start or after a space,
    // followed by an equals sign and a quote. For the first case it finds level and msg.
    const std::regex textKey(R"re((?:^| )([a-z]+)=")re");
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Text goes first and JSON second, so lines[0] and lines[1] below are known by position.
        logging::SetLineFormat(logging::LineFormat::Text);
        c.log();
        logging::SetLineFormat(logging::LineFormat::Json);
        // The clock is read on both sides of the call, so the stamp's whole seconds must fall
        // between the two however long the call takes.
        const int64_t before = std::time(nullptr);
        c.log();
        const int64_t after = std::time(nullptr);
        const std::vector<std::string> lines = Lines();
        // Emptied after each case, or the count of two lines would fail from the second case on.
        lines_.clear();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], c.text + "\n");
        const std::string& line = lines[1];
        // The first newline must also be the last byte, which shows that no raw newline from the
        // message got into the record.
        ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
        // The parser would mend what a shipper's may refuse: the line's own bytes are checked.
        EXPECT_TRUE(PrintableUTF8(std::string_view(line).substr(0, line.size() - 1))) << line;
        Members got;
        ASSERT_FALSE(json::Unmarshal(line, got)) << line;
        ASSERT_EQ(got.count("time"), 1u) << line;
        const std::string time = got["time"];
        // The time differs on each run, so it is taken out before the maps are compared and
        // checked by itself afterwards.
        got.erase("time");
        EXPECT_EQ(got, c.json) << line;
        EXPECT_TRUE(std::regex_match(time, stamp)) << time;
        auto [t, err] = timeutil::ParseRFC3339(time);
        ASSERT_FALSE(err) << time;
        EXPECT_GE(t.Unix(), before);
        EXPECT_LE(t.Unix(), after);
        for (std::sregex_iterator k(c.text.begin(), c.text.end(), textKey), end; k != end; ++k) {
            EXPECT_EQ(got.count((*k)[1].str()), 1u) << (*k)[1].str() << " missing from " << line;
        }
    }
}

// At debug the JSON line names its source as the text line does; a fatal line names its cause.
TEST_F(LoggingTest, JsonSourceAtDebug) {
    StoreHolds("debug");
    logging::SetLineFormat(logging::LineFormat::Json);
    // The next statement derives this call's line number from its own, so the two must stay on
    // adjacent lines; anything put between them makes the source check fail.
    logging::Infof("at debug");
    const int line = __LINE__ - 1;
    ASSERT_EQ(Lines().size(), 1u);
    std::map<std::string, std::string> got;
    ASSERT_FALSE(json::Unmarshal(Lines()[0], got)) << Lines()[0];
    const std::regex source("logging_test\\.cpp:.*::TestBody:(\\d+)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got["source"], m, source)) << got["source"];
    EXPECT_EQ(m[1].str(), std::to_string(line));
}

// A block's lines are laid out as single lines are, source included.
TEST_F(LoggingTest, SourceOnlyAtDebug) {
    StoreHolds("debug");
    // This call and the line count after it must stay adjacent, and likewise the block's Add, its
    // closing brace and the count that subtracts two. An extra line inside either group shifts the
    // expected number.
    logging::Infof("at debug");
    const int line = __LINE__ - 1;
    {
        logging::LineBlock block(logging::Level::Info);
        block.Add({"in ", "block"});
    }
    const int blockLine = __LINE__ - 2;
    // The two groups capture the function's qualified name and the line number, which are then
    // compared apart from the fixed text.
    const std::string at = "source=\"logging_test\\.cpp:(.*)::TestBody:(\\d+)\"\n";
    const std::regex re("level=\"info\" msg=\"at debug\" " + at);
    const std::regex blockRe("level=\"info\" msg=\"in block\" " + at);
    std::smatch m;
    ASSERT_EQ(Lines().size(), 2u);
    const std::string got = Lines().at(0);
    ASSERT_TRUE(std::regex_match(got, m, re)) << got;
    // GoogleTest turns the fixture and test names into a class, and its TestBody is the function
    // that logs.
    EXPECT_NE(m[1].str().find("LoggingTest_SourceOnlyAtDebug_Test"), std::string::npos) << got;
    EXPECT_EQ(m[2].str(), std::to_string(line));
    const std::string gotBlock = Lines().at(1);
    ASSERT_TRUE(std::regex_match(gotBlock, m, blockRe)) << gotBlock;
    EXPECT_EQ(m[2].str(), std::to_string(blockLine));

    // Trace lets more through than debug, yet the source field goes away: it belongs to the debug
    // level itself, not to debug and everything more verbose.
    updates_->Push("trace");
    ASSERT_TRUE(WaitFor([] { return logging::CurrentLevel() == logging::Level::Trace; }));
    logging::Infof("at trace");
    EXPECT_EQ(Lines().back(), "level=\"info\" msg=\"at trace\"\n");
    {
        logging::LineBlock block(logging::Level::Warn);
        block.Add({"in ", "block"});
        // A record without parts gives a line with the level alone, as an empty message does
        // outside a block.
        block.Add({});
    }
    const std::vector<std::string> lines = Lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{"level=\"warning\" msg=\"in block\"\n", "level=\"warning\"\n"}));
}

TEST_F(LoggingTest, FirstMessageBelowStoredLevelIsDropped) {
    StoreHolds("warn");
    // The first message makes the logger read the stored level and is then judged by it, so it is
    // dropped at warn and not let through at some starting level. The second message causes no
    // further read.
    logging::Info("dropped");
    logging::Warn("kept");
    EXPECT_EQ(Lines(), (std::vector<std::string>{"level=\"warning\" msg=\"kept\"\n"}));
    EXPECT_EQ(sourceCalls_, 1);
}

TEST_F(LoggingTest, LevelFollowsStoreChanges) {
    StoreHolds("error");
    // Besides being hidden at error, this message makes the logger ask the source, and so start
    // following the values pushed below.
    logging::Debug("hidden");
    updates_->Push("DEBUG");
    ASSERT_TRUE(WaitFor([] { return logging::CurrentLevel() == logging::Level::Debug; }));
    logging::Debug("shown");
    ASSERT_EQ(Lines().size(), 1u);
    // rfind with position 0 tests for a prefix, since the function name and line number after the
    // file name may change.
    EXPECT_EQ(Lines()[0].rfind("level=\"debug\" msg=\"shown\" source=\"logging_test.cpp:", 0), 0u)
        << Lines()[0];
}

TEST_F(LoggingTest, InvalidStoredLevelFallsBackToError) {
    StoreHolds("loud");
    logging::Info("dropped");
    logging::Errorf("kept");
    EXPECT_EQ(logging::CurrentLevel(), logging::Level::Error);
    // The fallback announces itself at error level, ahead of the message that follows. The info
    // message that set off the reading is dropped under the new level.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"level=\"error\" msg=\"Set to default log level Error\"\n",
                                                 "level=\"error\" msg=\"kept\"\n"}));
    // Values are taken in order, so once the level is warn the invalid "verbose" has been dealt
    // with too. It adds one notice, which brings the two lines above to three.
    updates_->Push("verbose");
    updates_->Push("warning");
    ASSERT_TRUE(WaitFor([] { return logging::CurrentLevel() == logging::Level::Warn; }));
    EXPECT_EQ(Lines().size(), 3u);
    EXPECT_EQ(Lines()[2], "level=\"error\" msg=\"Set to default log level Error\"\n");
}

TEST_F(LoggingTest, SetLogLevelParsesNamesInAnyCase) {
    struct Case {
        const char* text;
        logging::Level level;
        bool ok;
    };
    // The refused names still set a level, namely error. The empty name follows trace, so the
    // check shows a real change there; "infos" shows that a longer word starting with a valid name
    // does not match.
    const Case cases[] = {
        {"panic", logging::Level::Panic, true},  {"Fatal", logging::Level::Fatal, true},
        {"ERROR", logging::Level::Error, true},  {"warn", logging::Level::Warn, true},
        {"warning", logging::Level::Warn, true}, {"info", logging::Level::Info, true},
        {"debug", logging::Level::Debug, true},  {"trace", logging::Level::Trace, true},
        {"", logging::Level::Error, false},      {"infos", logging::Level::Error, false},
    };
    for (const auto& c : cases) {
        const errs::Error err = logging::SetLogLevel(c.text);
        EXPECT_EQ(!err, c.ok) << c.text;
        EXPECT_EQ(logging::CurrentLevel(), c.level) << c.text;
    }
}

TEST_F(LoggingTest, UnreachableStoreMeansDebugAndThrottledRetries) {
    // An hour is far longer than the loop takes, so fifty messages lead to a single attempt. With
    // no level to go by the logger runs at debug, and all fifty debug lines are written.
    StoreUnreachable(std::chrono::hours(1));
    for (int i = 0; i < 50; ++i) logging::Debugf("line %d", i);
    EXPECT_EQ(sourceCalls_, 1);
    EXPECT_EQ(logging::CurrentLevel(), logging::Level::Debug);
    EXPECT_EQ(Lines().size(), 50u);

    // Once the interval has passed the next message tries again, and a store that now answers
    // takes over.
    StoreHolds("error", 0ms);
    // This message asks the new source at once because the interval is zero, then falls to the
    // error level it receives, so the count of lines stays at 50.
    logging::Info("dropped once the store answers");
    EXPECT_EQ(sourceCalls_, 2);
    EXPECT_EQ(logging::CurrentLevel(), logging::Level::Error);
    EXPECT_EQ(Lines().size(), 50u);
    // Even with an interval of zero there is no third call, since a source that has answered is
    // not asked again.
    logging::Info("no further attempt");
    EXPECT_EQ(sourceCalls_, 2);
}

TEST_F(LoggingTest, PanicLevelSwallowsFatal) {
    // Panic is the one level stricter than fatal, so the fatal calls below are filtered out and
    // return without ending the process.
    StoreHolds("panic");
    logging::Fatalf("not written and no exit");
    logging::LogFields{"M", "O", {}}.Fatalf("still running");
    logging::Fatal("nor this");
    EXPECT_TRUE(Lines().empty());
    // Panicf writes its line and also throws, so callers see an exception and not an exit.
    EXPECT_THROW(logging::Panicf("gone %d", 1), logging::Panic);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"level=\"panic\" msg=\"gone 1\"\n"}));
}

TEST_F(LoggingTest, ConcurrentFirstMessagesInitialiseOnce) {
    StoreHolds("info");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([] { logging::Info("hello"); });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(sourceCalls_, 1);
    // The count alone is checked, because a message sent while another thread reads the level may
    // carry a source field. An info line passes at either level, so none of the eight is lost.
    EXPECT_EQ(Lines().size(), 8u);
}

TEST_F(LoggingTest, SlowStoreDoesNotHoldUpOtherThreads) {
    std::promise<void> entered;
    std::promise<void> release;
    // A shared future can be copied, and so can the lambda that captures it, which storing it in a
    // std::function requires.
    auto released = release.get_future().share();
    logging::SetLevelSource([&, released] {
        // A second set_value on the same promise would throw, so this also relies on the source
        // being called once.
        entered.set_value();
        released.wait();  // a store whose connect retries take long
        return errs::Result<logging::LevelWatch>{{}, errs::NewText("unreachable")};
    });
    std::thread first([] { logging::Info("first"); });
    // Once this returns, the first thread is known to be inside the source, so the next message
    // really does meet a reading in progress.
    entered.get_future().wait();
    logging::Info("second");  // must not wait for the first thread's attempt
    // The first thread is still held, so the one line present is the second message. If that
    // message had waited, the test would hang, since the release comes after it.
    EXPECT_EQ(Lines().size(), 1u);
    release.set_value();
    first.join();
    EXPECT_EQ(Lines().size(), 2u);
}

// Sinks changing under threads that log: every line reaches exactly one sink, whole.
TEST_F(LoggingTest, OutputChangesWhileOthersLog) {
    StoreHolds("info");
    // The level is read before the threads log: a first message that meets another thread's
    // reading goes out at the level before it (debug, with a source field), which is another test's
    // subject.
    logging::InitLogging();
    // The two sinks append without a lock, so the test depends on the logger never running sink
    // calls at the same time. The vectors are read after the threads have been joined.
    std::vector<std::string> a;
    std::vector<std::string> b;
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    std::atomic<int> running{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &running] {
            for (int i = 0; i < kLines; ++i) logging::Infof("t%d i%d", t, i);
            --running;
        });
    }
    while (running > 0) {
        logging::SetOutput([&a](std::string_view line) { a.emplace_back(line); });
        logging::SetOutput([&b](std::string_view line) { b.emplace_back(line); });
    }
    for (auto& th : threads) th.join();
    // Detaches the sinks that refer to a and b before those vectors go out of scope.
    logging::SetOutput(nullptr);

    // Lines logged before the first switch went to the fixture's sink, so they count towards the
    // total as well.
    std::vector<std::string> all = Lines();
    all.insert(all.end(), a.begin(), a.end());
    all.insert(all.end(), b.begin(), b.end());
    std::set<std::string> distinct(all.begin(), all.end());
    // 4 threads of 300 lines make 1200. An equal total means none was lost, and since each pair of
    // t and i is unique, an equal number of distinct lines means none was written twice.
    EXPECT_EQ(all.size(), size_t{kThreads * kLines});
    EXPECT_EQ(distinct.size(), all.size());
    const std::regex re("level=\"info\" msg=\"t\\d+ i\\d+\"\n");
    for (const auto& line : all) ASSERT_TRUE(std::regex_match(line, re)) << line;
}

// Prints to standard error, which the death test matches to its end, so the marker would break the
// match if exit handlers ran.
void AtExitMarker() { std::fputs("on-exit action ran\n", stderr); }

TEST(LoggingDeathTest, FatalExitsWithStatusOneAndNoExitActions) {
    // In this style GoogleTest starts the test binary afresh for the child instead of going on
    // from a fork, which matters in a process whose other tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            logging::ResetForTesting();
            logging::SetOutput(
                [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
            std::atexit(AtExitMarker);
            logging::Fatalf("cannot go on: %s", "reason");
        },
        ::testing::ExitedWithCode(1), "^level=\"fatal\" msg=\"cannot go on: reason\" source=\"[^\"]*\"\n$");
}

// A process that gives up writes one fatal line, its step's message as it stands; a context error
// the message does not name goes beside it in a field of its own, so the line still says why.
TEST(LoggingDeathTest, FatalNamesItsCause) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const errs::Error cause = errs::New(errs::ErrConfigNotFound, "no product key");
    struct Case {
        const char* name;
        const char* level;
        errs::Error status;
        std::string message;
        std::string output;
    };
    const Case cases[] = {
        {"the cause beside the message", "info", cause, "Failed to initialize the OLTA key",
         "level=\"fatal\" msg=\"Failed to initialize the OLTA key\" error=\"ErrConfigNotFound: no product "
         "key\"\n"},
        {"the message as it stands", "info", cause, "Bulk load failed ",
         "level=\"fatal\" msg=\"Bulk load failed \" error=\"ErrConfigNotFound: no product key\"\n"},
        {"no error", "info", {}, "Failed to subscribe", "level=\"fatal\" msg=\"Failed to subscribe\"\n"},
        {"message names the error already", "info", cause,
         "Error initializing DB, exiting, err: ErrConfigNotFound: no product key",
         "level=\"fatal\" msg=\"Error initializing DB, exiting, err: ErrConfigNotFound: no product key\"\n"},
        {"cause kept at level fatal", "fatal", cause, "Failed",
         "level=\"fatal\" msg=\"Failed\" error=\"ErrConfigNotFound: no product key\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole setup is inside the lambda because it runs in the child. The null updates
        // pointer means that no later level follows the first.
        const auto fail = [&c] {
            logging::ResetForTesting();
            logging::SetLevelSource([&c] {
                return errs::Result<logging::LevelWatch>{{c.level, nullptr}, {}};
            });
            logging::SetOutput(
                [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
            logging::LogFields{"POLICY", "INIT", c.status}.Fatalf("%s", c.message);
        };
        // Eq compares the child's entire standard error, so a second line or a changed blank
        // fails, as in the case whose message ends with a space.
        EXPECT_EXIT(fail(), ::testing::ExitedWithCode(1), ::testing::Eq(c.output));
    }
}

// A fatal line in the JSON format: the cause in "error" whether or not the message names it.
TEST(LoggingDeathTest, JsonFatalNamesItsCause) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto fail = [] {
        logging::ResetForTesting();
        logging::SetLevelSource([] { return errs::Result<logging::LevelWatch>{{"info", nullptr}, {}}; });
        logging::SetLineFormat(logging::LineFormat::Json);
        logging::SetOutput([](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); });
        logging::LogFields{"POLICY", "INIT", errs::New(errs::ErrConfigNotFound, "no product key")}.Fatalf(
            "Failed to initialize the OLTA key");
    };
    EXPECT_EXIT(
        fail(), ::testing::ExitedWithCode(1),
        ::testing::MatchesRegex(
            R"(\{"time":"[-0-9T:.Z]+","level":"fatal","msg":"Failed to initialize the OLTA key",)"
            R"("module":"POLICY","op":"INIT","error":"ErrConfigNotFound: no product key"\}[[:space:]]*)"));
}

// Standard output sent to a temporary file while it lives.
class StdoutToFile {
  public:
    StdoutToFile() {
        fd_ = ::mkstemp(path_);
        // Text still in the stdio buffer belongs to the real standard output; left unflushed, it
        // would end up in the file.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fd_, STDOUT_FILENO);
    }
    // Calling Restore again is harmless, so a test may do so earlier to read the file. The file is
    // removed here, so it has to be read while the object lives.
    ~StdoutToFile() {
        Restore();
        ::unlink(path_);
    }
    bool Ok() const { return fd_ >= 0; }
    // Standard output back in place; the file keeps what was written.
    void Restore() {
        // A negative saved_ marks the work as done, and a second call must not close descriptors
        // that may have been reused since.
        if (saved_ < 0) return;
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(fd_);
        saved_ = -1;
    }
    const char* Path() const { return path_; }

  private:
    // A writable array because mkstemp replaces the six X characters in place with the name it
    // chose, which Path() and unlink then use.
    char path_[32] = "/tmp/logging-test-XXXXXX";
    int fd_ = -1;
    int saved_ = -1;
};

TEST(LoggingStdout, NullOutputMeansStandardOutput) {
    logging::ResetForTesting();
    logging::SetLevelSource([] { return errs::Result<logging::LevelWatch>{{"info", nullptr}, {}}; });
    std::string captured;
    logging::SetOutput([&captured](std::string_view line) { captured += line; });
    StdoutToFile out;
    ASSERT_TRUE(out.Ok());
    logging::Info("to the sink");
    logging::SetOutput(nullptr);
    logging::Info("to standard output");
    // Put back before the checks, so that the test's own reports go to the real standard output
    // and not into the file.
    out.Restore();
    logging::ResetForTesting();

    std::ifstream in(out.Path());
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(captured, "level=\"info\" msg=\"to the sink\"\n");
    EXPECT_EQ(written, "level=\"info\" msg=\"to standard output\"\n");
}

// The real writer: whole lines from many threads land in the file without interleaving.
TEST(LoggingStdout, ConcurrentWritersNeverInterleave) {
    logging::ResetForTesting();
    logging::SetLevelSource([] { return errs::Result<logging::LevelWatch>{{"info", nullptr}, {}}; });
    // Read before the threads log, as in the test below.
    logging::InitLogging();
    StdoutToFile out;
    ASSERT_TRUE(out.Ok());
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    // A long payload gives a torn write more room to show: a line cut short or mixed with another
    // fails the pattern, which wants exactly 300 x.
    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < kLines; ++i) logging::Infof("t%d i%d %s", t, i, payload);
        });
    }
    for (auto& th : threads) th.join();
    out.Restore();
    logging::ResetForTesting();

    std::ifstream in(out.Path());
    std::string line;
    int count = 0;
    const std::regex re("level=\"info\" msg=\"t\\d+ i\\d+ x{300}\"");
    while (std::getline(in, line)) {
        ASSERT_TRUE(std::regex_match(line, re)) << line.substr(0, 80);
        ++count;
    }
    // 8 threads of 400 lines make 3200, so lost lines are caught as well as mixed ones.
    EXPECT_EQ(count, kThreads * kLines);
}

// A block's lines go out together and in order, one line per record, while other threads log;
// through a sink each line is its own call; a block below the level writes nothing.
TEST(LoggingStdout, LineBlocksStayWholeAmongOtherWriters) {
    logging::ResetForTesting();
    logging::SetLevelSource([] { return errs::Result<logging::LevelWatch>{{"info", nullptr}, {}}; });
    // The level is read before the threads log: a first message that meets another thread's
    // reading goes out at the level before it (debug, with a source field), which is another test's
    // subject.
    logging::InitLogging();
    StdoutToFile out;
    ASSERT_TRUE(out.Ok());
    constexpr int kBlocks = 50;
    constexpr int kRecords = 200;
    std::atomic<bool> stop{false};
    std::thread other([&stop] {
        while (!stop.load()) logging::Info("other");
    });
    for (int b = 0; b < kBlocks; ++b) {
        // A new block for each round, so its 200 lines go out before the next block starts, and
        // the other thread's lines may fall between two blocks but not within one.
        logging::LineBlock block(logging::Level::Info);
        ASSERT_TRUE(block.On());
        for (int r = 0; r < kRecords; ++r) {
            // The quotes make the block escape its parts, and the block and record numbers let the
            // reader below check the exact order.
            const std::string name = "b" + std::to_string(b) + "/r" + std::to_string(r) + " \"q\"";
            block.Add({"Added File Info with records ", name});
        }
    }
    {
        logging::LineBlock debug(logging::Level::Debug);
        EXPECT_FALSE(debug.On());
        debug.Add({"never ", "written"});
    }
    // The other thread is stopped and joined before standard output is put back, so none of its
    // lines reaches the real one.
    stop = true;
    other.join();
    out.Restore();

    std::vector<std::string> sunk;
    logging::SetOutput([&sunk](std::string_view line) { sunk.emplace_back(line); });
    {
        logging::LineBlock block(logging::Level::Error);
        block.Add({"one ", "1"});
        block.Add({"two"});
    }
    // Resetting here drops the sink that refers to sunk before the vector goes out of scope.
    logging::ResetForTesting();
    EXPECT_EQ(sunk,
              (std::vector<std::string>{"level=\"error\" msg=\"one 1\"\n", "level=\"error\" msg=\"two\"\n"}));

    std::ifstream in(out.Path());
    std::string line;
    // block and record name the line expected next. After b0/r199 record wraps to 0 and block
    // becomes 1, so a record of 0 means the reader stands between blocks, where another thread's
    // line is allowed.
    int block = 0;
    int record = 0;
    while (std::getline(in, line)) {
        ASSERT_EQ(line.find("never"), std::string::npos);
        if (line == "level=\"info\" msg=\"other\"") {
            ASSERT_EQ(record, 0) << "another thread's line inside block " << block;
            continue;
        }
        ASSERT_EQ(line, "level=\"info\" msg=\"Added File Info with records b" + std::to_string(block) + "/r" +
                            std::to_string(record) + " \\\"q\\\"\"");
        if (++record == kRecords) {
            record = 0;
            ++block;
        }
    }
    // Reaches 50 only if the last block is complete too, since block moves on after its 200th
    // record.
    EXPECT_EQ(block, kBlocks);
}

TEST(QualifiedFunctionName, StripsReturnTypeParametersAndQualifiers) {
    struct Case {
        const char* signature;
        const char* name;
    };
    // The signatures have the form GCC gives a function's full name. For db::Store::Count the
    // return type, parameters and trailing const are cut. The harder ones have spaces inside a
    // template return type, parentheses inside a parameter, a "[with T = int]" suffix, and a
    // lambda, whose own parentheses stay because they are part of the name.
    const Case cases[] = {
        {"int main()", "main"},
        {"void api::HTTPRest::Init(mq::Producer*)", "api::HTTPRest::Init"},
        {"virtual void {anonymous}::Foo_Test::TestBody()", "{anonymous}::Foo_Test::TestBody"},
        {"errs::Result<int> db::Store::Count(const std::string&) const", "db::Store::Count"},
        {"std::vector<std::pair<int, int> > ns::f(int (*)(int))", "ns::f"},
        {"void ns::g(T) [with T = int]", "ns::g"},
        {"main()::<lambda()>", "main()::<lambda()>"},
    };
    for (const auto& c : cases) EXPECT_EQ(logging::QualifiedFunctionName(c.signature), c.name) << c.signature;
}

}  // namespace
