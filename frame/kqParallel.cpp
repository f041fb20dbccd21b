// Work spread over the cores for the parts of an evaluation that make no call into the host.
#include "kqParallel.h"

#include <algorithm>
#include <system_error>

namespace {
// Beyond this the memory bus, not the cores, bounds what the loops here do.
const unsigned kMaxThreads = 16;
}  // namespace

unsigned kqThreadCount(long requested) {
    unsigned n = requested > 0 ? unsigned(std::min<long>(requested, kMaxThreads)) : std::thread::hardware_concurrency();
    return std::max(1u, std::min(n, kMaxThreads));
}

CParallelTask::~CParallelTask() {
    // A task left running would write into buffers about to be freed.
    for (std::thread& t : oThreads)
        if (t.joinable()) t.join();
}

void CParallelTask::Start(size_t count, size_t chunks, unsigned workers, Body body) {
    oBody = std::move(body);
    lCount = count;
    lChunks = chunks;
    oNext.store(0);
    pError = nullptr;
    workers = unsigned(std::min<size_t>(workers, chunks > 0 ? chunks - 1 : 0));
    for (unsigned i = 0; i < workers; ++i) {
        try {
            oThreads.emplace_back([this] { RunChunks(); });
        } catch (const std::system_error&) {
            // Without more threads the ones started, and Wait, do the rest.
            break;
        }
    }
}

void CParallelTask::RunChunks() {
    for (;;) {
        const size_t c = oNext.fetch_add(1);
        if (c >= lChunks) return;
        try {
            oBody(c, kqChunkBegin(lCount, lChunks, c), kqChunkBegin(lCount, lChunks, c + 1));
        } catch (...) {
            std::lock_guard<std::mutex> lock(oErrorLock);
            if (!pError) pError = std::current_exception();
        }
    }
}

void CParallelTask::Wait() {
    RunChunks();
    for (std::thread& t : oThreads) t.join();
    oThreads.clear();
    if (pError) {
        std::exception_ptr error = pError;
        pError = nullptr;
        std::rethrow_exception(error);
    }
}

void kqParallelChunks(size_t count, size_t chunks, unsigned threads, CParallelTask::Body body) {
    CParallelTask task;
    task.Start(count, chunks, threads > 1 ? threads - 1 : 0, std::move(body));
    task.Wait();
}
