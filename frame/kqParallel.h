// Work spread over the cores for the parts of an evaluation that make no call
// into the host: a plug-in cannot assume that a host it does not own answers
// from any thread but the one that called it.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

/// The threads to use, the calling one included: `requested` when above 0,
/// else the machine's hardware threads; at least 1, at most 16.
unsigned kqThreadCount(long requested = 0);

/// Chunk c of `chunks` equal contiguous chunks of [0, count).
inline size_t kqChunkBegin(size_t count, size_t chunks, size_t c) {
    return chunks ? size_t((unsigned long long)count * c / chunks) : 0;
}

/// Runs body(chunk, begin, end) for the `chunks` chunks of [0, count). The
/// chunks are shared out to worker threads started by Start while the calling
/// thread does other work; Wait has the calling thread take the chunks still
/// left and returns when every chunk is done. With one thread (or when no
/// thread can be started) every chunk runs on the calling thread, in order,
/// within Wait. The body must not call into the host, and what a chunk writes
/// must not be read by another chunk.
class CParallelTask {
public:
    using Body = std::function<void(size_t chunk, size_t begin, size_t end)>;

    CParallelTask() = default;
    CParallelTask(const CParallelTask&) = delete;
    CParallelTask& operator=(const CParallelTask&) = delete;
    ~CParallelTask();

    /// `workers` threads besides the calling one (0: none).
    void Start(size_t count, size_t chunks, unsigned workers, Body body);
    /// Rethrows, on the calling thread, the first exception a chunk threw.
    void Wait();

private:
    void RunChunks();

    Body oBody;
    size_t lCount = 0;
    size_t lChunks = 0;
    std::atomic<size_t> oNext{0};
    std::vector<std::thread> oThreads;
    std::mutex oErrorLock;
    std::exception_ptr pError;
};

/// Start and Wait at once: `threads` counts the calling thread.
void kqParallelChunks(size_t count, size_t chunks, unsigned threads, CParallelTask::Body body);
