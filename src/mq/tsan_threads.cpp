// Built into every executable of a ThreadSanitizer build only. The Kafka client starts its threads
// with C11 thrd_create, which glibc implements without passing through pthread_create, so the
// sanitizer never sees those threads begin and crashes on their first allocation. Routing the C11
// calls through pthread gives the sanitizer its hooks; the behaviour is otherwise the same.

#include <pthread.h>
#include <threads.h>

#include <cerrno>
#include <cstdint>

namespace {

struct Start {
    thrd_start_t func;
    void* arg;
};

void* Run(void* p) {
    const Start s = *static_cast<Start*>(p);
    delete static_cast<Start*>(p);
    return reinterpret_cast<void*>(static_cast<intptr_t>(s.func(s.arg)));
}

int C11Result(int rc) {
    if (rc == 0) return thrd_success;
    return rc == ENOMEM || rc == EAGAIN ? thrd_nomem : thrd_error;
}

}  // namespace

extern "C" int thrd_create(thrd_t* thr, thrd_start_t func, void* arg) {
    auto* start = new Start{func, arg};
    const int rc = pthread_create(thr, nullptr, Run, start);
    if (rc != 0) delete start;
    return C11Result(rc);
}

extern "C" int thrd_join(thrd_t thr, int* res) {
    void* out = nullptr;
    const int rc = pthread_join(thr, &out);
    if (rc == 0 && res != nullptr) *res = static_cast<int>(reinterpret_cast<intptr_t>(out));
    return C11Result(rc);
}

extern "C" int thrd_detach(thrd_t thr) { return C11Result(pthread_detach(thr)); }
