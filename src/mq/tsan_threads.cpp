// Built into every executable of a ThreadSanitizer build only. The Kafka client starts its threads
// with C11 thrd_create and guards its queues with C11 mtx_/cnd_ calls, which glibc implements
// without passing through pthread_create or pthread_mutex_lock, so the sanitizer never sees those
// threads begin (and crashes on their first allocation) nor the hand-offs between them (a message
// a broker thread decrypted looks unsynchronised to the thread that polls it). Routing the C11
// calls through pthread gives the sanitizer its hooks; the behaviour is otherwise the same (glibc's
// mtx_t and cnd_t are its pthread types).

#include <pthread.h>
#include <threads.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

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

namespace {

pthread_mutex_t* Mutex(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
pthread_cond_t* Cond(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }

int C11Wait(int rc) { return rc == ETIMEDOUT ? thrd_timedout : C11Result(rc); }

}  // namespace

static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t) && sizeof(cnd_t) == sizeof(pthread_cond_t));

extern "C" int mtx_init(mtx_t* m, int type) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    if ((type & mtx_recursive) != 0) pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    const int rc = pthread_mutex_init(Mutex(m), &attr);
    pthread_mutexattr_destroy(&attr);
    return C11Result(rc);
}

extern "C" int mtx_lock(mtx_t* m) { return C11Result(pthread_mutex_lock(Mutex(m))); }

extern "C" int mtx_trylock(mtx_t* m) {
    const int rc = pthread_mutex_trylock(Mutex(m));
    return rc == EBUSY ? thrd_busy : C11Result(rc);
}

extern "C" int mtx_timedlock(mtx_t* m, const struct timespec* until) {
    return C11Wait(pthread_mutex_timedlock(Mutex(m), until));
}

extern "C" int mtx_unlock(mtx_t* m) { return C11Result(pthread_mutex_unlock(Mutex(m))); }

extern "C" void mtx_destroy(mtx_t* m) { pthread_mutex_destroy(Mutex(m)); }

extern "C" int cnd_init(cnd_t* c) { return C11Result(pthread_cond_init(Cond(c), nullptr)); }

extern "C" int cnd_signal(cnd_t* c) { return C11Result(pthread_cond_signal(Cond(c))); }

extern "C" int cnd_broadcast(cnd_t* c) { return C11Result(pthread_cond_broadcast(Cond(c))); }

extern "C" int cnd_wait(cnd_t* c, mtx_t* m) { return C11Result(pthread_cond_wait(Cond(c), Mutex(m))); }

extern "C" int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* until) {
    return C11Wait(pthread_cond_timedwait(Cond(c), Mutex(m), until));
}

extern "C" void cnd_destroy(cnd_t* c) { pthread_cond_destroy(Cond(c)); }
