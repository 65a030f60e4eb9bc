#include "httpclient/httpclient.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include "tlsfiles/tlsfiles.h"

namespace httpclient {

errs::Error GlobalInit() {
    // OpenSSL's first initialisation decides whether it cleans up at exit; it must not, while other
    // clients' threads may still connect (libcurl would otherwise make that first call).
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
    if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
        return errs::Errorf("libcurl initialisation failed: %s", curl_easy_strerror(rc));
    }
    return {};
}

errs::Result<std::unique_ptr<Client>> Client::New(Options options) {
    if (options.tls) {
        if (auto err = tlsfiles::CheckKeyPairPem(options.tls->certPem, options.tls->keyPem)) return {{}, err};
    }
    return {std::unique_ptr<Client>(new Client(std::move(options))), {}};
}

namespace {

struct Transfer {
    const Client* client;
    bool readBody;
    size_t cap;
    std::string body;
    bool overCap = false;
    bool discarded = false;  // the answer's body began and was left unread, as asked
    long lastStatus = 0;     // of the newest status line, so interim 1xx answers can be told apart
};

// Where the body is not wanted the answer ends with its headers: a peer that then drops the
// connection or never sends the body it announced has still given its status, which is all the
// caller asked for.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        const size_t space = line.find(' ');
        long status = 0;
        if (space != std::string_view::npos) {
            for (size_t i = space + 1; i < line.size() && i < space + 4 && line[i] >= '0' && line[i] <= '9';
                 ++i)
                status = status * 10 + (line[i] - '0');
        }
        t->lastStatus = status;
    } else if (!t->readBody && (line == "\r\n" || line == "\n") && t->lastStatus >= 200) {
        t->discarded = true;
        return 0;
    }
    return line.size();
}

size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!t->readBody) {
        // Not reached while the headers end the answer (above); kept so no body is ever kept.
        t->discarded = true;
        return CURL_WRITEFUNC_ERROR;
    }
    if (n > t->cap - t->body.size()) {
        t->overCap = true;
        return CURL_WRITEFUNC_ERROR;
    }
    t->body.append(data, n);
    return n;
}

// libcurl calls this about once a second even while nothing moves, which bounds how long an
// abandoned call goes on.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->client->Cancelled() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

curl_blob Blob(const std::string& pem) {
    return curl_blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
}

}  // namespace

constexpr std::string_view kOutcomes[] = {"2xx", "3xx", "4xx", "5xx", "other", "failed", "cancelled"};

std::string_view OutcomeOf(long status, bool failed, bool cancelled) {
    if (cancelled) return "cancelled";
    if (failed) return "failed";
    if (status >= 200 && status < 600) return kOutcomes[status / 100 - 2];
    return "other";
}

Client::Client(Options options) : options_(std::move(options)) {
    if (options_.metrics == nullptr) return;
    for (const auto outcome : kOutcomes) {
        outcomes_.push_back(&options_.metrics->GetCounter(
            "collector_peer_calls_total", "Calls to the scanner agents and the policy service, by outcome.",
            {{"peer", options_.peer}, {"result", std::string(outcome)}}));
    }
}

errs::Result<Response> Client::Post(const std::string& url, std::string_view contentType,
                                    std::string_view body, bool readBody,
                                    const std::vector<std::string>& extraHeaders) const {
    bool cancelled = false;
    auto result = PostOnce(url, contentType, body, readBody, extraHeaders, cancelled);
    if (!outcomes_.empty()) {
        const std::string_view outcome = OutcomeOf(result.value.status, bool(result.err), cancelled);
        for (size_t i = 0; i < std::size(kOutcomes); ++i) {
            if (kOutcomes[i] == outcome) outcomes_[i]->Add();
        }
    }
    return result;
}

errs::Result<Response> Client::PostOnce(const std::string& url, std::string_view contentType,
                                        std::string_view body, bool readBody,
                                        const std::vector<std::string>& extraHeaders, bool& cancelled) const {
    const auto fail = [&url](long status, std::string_view reason) -> errs::Result<Response> {
        return {{status, {}}, errs::Errorf("Post \"%s\": %s", url, reason)};
    };
    if (Cancelled()) {
        cancelled = true;
        return fail(0, "the client is shutting down");
    }

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    const std::string contentTypeHeader = "Content-Type: " + std::string(contentType);
    std::unique_ptr<curl_slist, ListDeleter> headers(curl_slist_append(nullptr, contentTypeHeader.c_str()));
    // An empty "Expect" keeps libcurl from asking for "100 Continue" before a large body.
    if (headers) headers.reset(curl_slist_append(headers.release(), "Expect:"));
    for (const auto& line : extraHeaders) {
        if (headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    if (!easy || !headers) return fail(0, "out of memory");

    Transfer t{this, readBody, options_.maxAnswerBytes, {}};
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connectTimeout.count()));
    if (options_.tls) {
        const TLSIdentity& tls = *options_.tls;
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
        // No proxy, whatever the environment says.
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        // Both unset, or Debian's build adds the system's trust store to the given CA.
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_blob ca = Blob(tls.caPem), cert = Blob(tls.certPem), key = Blob(tls.keyPem);
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
        curl_easy_setopt(h, CURLOPT_SSLCERT_BLOB, &cert);
        curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
        curl_easy_setopt(h, CURLOPT_SSLKEY_BLOB, &key);
        curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
        curl_easy_setopt(
            h, CURLOPT_SSLVERSION,
            static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    } else {
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    }

    const CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.discarded)) {
        if (status == 0) status = t.lastStatus;
        return {{status, std::move(t.body)}, {}};
    }
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
        cancelled = true;
        return fail(status, "the call was abandoned: the client is shutting down");
    }
    if (t.overCap)
        return fail(status, gofmt::Sprintf("answer body longer than %d bytes", options_.maxAnswerBytes));
    return fail(status, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
}

}  // namespace httpclient
