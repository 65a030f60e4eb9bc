#pragma once
// Process lifecycle pieces of the entry point: the queue that holds SIGINT, SIGTERM and SIGHUP once
// the service has subscribed to them, and the watch over the stop.

#include <chrono>
#include <functional>

#include "config/config.h"
#include "errs/errs.h"

namespace lifecycle {

// A write to a connection the peer has closed must fail with EPIPE, not end the process: OpenSSL
// and the clients of the store, the broker and ZooKeeper write without MSG_NOSIGNAL. Called before
// any thread starts, by the entry point and by every test program that talks to a peer.
void IgnoreBrokenPipes();

// Keeps every allocation of 4 MB and more in mappings of its own, given back to the system when
// freed. Below that, the request bodies, decoded chunks and forwards of chunks as agents send them
// (about 0.5 – 1 MB each) come from the arenas and are used again without the page faults of fresh
// mappings, which cost the ingestion half its CPU when the threshold was 256 KB. The threshold must
// stay fixed: by default glibc raises it to the largest block freed so far, up to 32 MB, and under
// sustained ingestion the process then kept growing long after the chunks were gone.
//
// Fixing it also fixes the trim threshold, at 128 KB unless set: every time the last chunk-sized
// block at the top of an arena was freed, its pages went back to the system and faulted in again
// for the next chunk, a quarter of the collector's CPU under load. An arena now keeps up to 8 MB
// free at its top, about ten chunks' worth; what it keeps is bounded by what it held at its peak,
// so memory stays as flat with the amount posted as before.
//
// What each arena keeps is multiplied by the number of arenas, which glibc lets grow to eight per
// core: on a machine of 15 cores the request threads spread over dozens of arenas, and 16 agents
// took the process to 200 MB after 3 M records (70 – 85 MB on two cores, whose default is 16
// arenas). The arenas are capped at kAllocatorArenas whatever the machine, which the ingestion
// rate does not feel.
//
// A setting the operator has given glibc itself is left as glibc took it. Called by the entry
// point before any thread starts.
void FixAllocatorSettings(const config::AllocatorSettings& operatorSet);
inline constexpr int kAllocatorArenas = 8;

// The CPUs this process may run on: its affinity mask, which taskset or a container's cpuset
// narrows (the machine's count when the mask cannot be read); at least 1.
int UsableCores();

// Raises the calling thread's nice value by `by` (never above 19), so that under a full CPU the
// threads left at the process's own priority, the I/O thread that answers the health check above
// all, are run first. Background work calls it on its own threads; a failure leaves the priority
// as it was and is returned.
errs::Error LowerThisThreadsPriority(int by);
// The increment for the chunk workers and the request handlers: a woken I/O thread then takes a
// core from them at once, while they still get about a tenth of a core against a busy peer.
inline constexpr int kBackgroundNice = 10;

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and every thread it starts later; the
// first thing the entry point does.
void HoldSignals();

// From the call on, SIGINT, SIGTERM and SIGHUP no longer end the process; the first one is held
// until WaitSignal takes it, and later ones of the same signal change nothing. One that arrived
// between HoldSignals and this call ends the process now, as it would have when it came.
errs::Error SubscribeSignals();

// Blocks until a subscribed signal arrives (or one that arrived earlier is held) and returns it.
// SIGHUP is returned like the others: the caller decides that it stops nothing.
int WaitSignal();

// Runs `action`; if it has not returned within `limit`, `overrun` is called from a thread of its
// own while it goes on (it is meant to end the process). A stop step that waits on a peer or the
// store beyond every time limit of its own then cannot hold the process for ever.
void RunWithin(std::chrono::milliseconds limit, const std::function<void()>& action,
               std::function<void()> overrun);

}  // namespace lifecycle
