#include "carve/decodeahead.h"

#include "carve/signatures.h"
#include "verify/formats.h"

#include <algorithm>
#include <new>
#include <utility>

namespace carve {

DECODEAHEAD::DECODEAHEAD(const STARTMAP& noted, CARVEAREA free)
    : starts(noted), area(std::move(free)), first(area.disk.clusterposition(0)), size(area.disk.clustersize()),
      thread([this] { run(); })
{
}

DECODEAHEAD::~DECODEAHEAD()
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        stopping = true;
        jobs.clear();
    }
    work.notify_one();
    thread.join();
}

void DECODEAHEAD::block(const SWEEPBLOCK& b)
{
    const std::uint64_t end = b.at + b.n;
    const auto append = [&](std::uint64_t to) {
        if (!copying)
            return;
        const std::uint64_t from = copy.at + copy.bytes.size();
        to = std::min(to, copy.at + filebytes);
        if (from < b.at || !b.readable(from, to)) {
            drop();
            return;
        }
        if (to <= from)
            return;
        try {
            copy.bytes.insert(copy.bytes.end(), b.bytes + (from - b.at), b.bytes + (to - b.at));
        } catch (const std::bad_alloc&) {
            drop();  // carving decodes it itself
        }
    };
    for (; told < starts.starts(); ++told) {
        const std::uint64_t at = starts.at(told);
        if (size == 0 || at < first || (at - first) % size != 0 || at < b.at || at + headbytes > end)
            continue;
        // The photo's bytes end where the next file begins, or at filebytes.
        append(at);
        handover();
        // A live file's photo is not carved.
        const std::uint64_t lcn = (at - first) / size;
        if (lcn < area.clusters && !(area.taken && area.taken(lcn)) &&
            startfamily(verify::bytes(b.bytes + (at - b.at), headbytes)) == verify::family::jpeg &&
            b.readable(at, at + headbytes)) {
            copying = true;
            copy.at = at;
            copy.bytes = {};
        }
    }
    append(end);
    if (copying && copy.bytes.size() >= filebytes)
        handover();
}

void DECODEAHEAD::hole(std::uint64_t, std::uint64_t)
{
    // Zeros never read: carving judges what it is served of them itself.
    drop();
}

void DECODEAHEAD::ended() { handover(); }

void DECODEAHEAD::handover()
{
    if (!copying)
        return;
    copying = false;
    {
        const std::lock_guard<std::mutex> hold(lock);
        if (held + copy.bytes.capacity() <= heldbytes) {
            try {
                jobs.push_back(std::move(copy));
            } catch (const std::bad_alloc&) {
                drop();
                return;
            }
            held += jobs.back().bytes.capacity();
            copy = JOB{};
            work.notify_one();
            return;
        }
    }
    drop();
}

DECODEAHEAD::PROVED DECODEAHEAD::take(std::uint64_t at)
{
    std::unique_lock<std::mutex> hold(lock);
    while (!jobs.empty() && jobs.front().at <= at) {
        held -= jobs.front().bytes.capacity();
        jobs.pop_front();
    }
    done.wait(hold, [&] { return busy != at; });
    proved.erase(proved.begin(), proved.lower_bound(at));
    const auto it = proved.find(at);
    if (it == proved.end())
        return {};
    const PROVED p = it->second;
    proved.erase(it);
    if (p.end != 0)
        ++tookover;
    return p;
}

std::uint64_t DECODEAHEAD::decoded() const
{
    const std::lock_guard<std::mutex> hold(lock);
    return made;
}

std::uint64_t DECODEAHEAD::taken() const
{
    const std::lock_guard<std::mutex> hold(lock);
    return tookover;
}

void DECODEAHEAD::run()
{
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        work.wait(hold, [&] { return stopping || !jobs.empty(); });
        if (stopping)
            return;
        JOB job = std::move(jobs.front());
        jobs.pop_front();
        busy = job.at;
        const bool room = proved.size() < maxproved;
        hold.unlock();
        verify::RECALL recall;
        if (room)
            verify::readjpeg(verify::bytes(job.bytes.data(), job.bytes.size()), 0, &recall);
        hold.lock();
        held -= job.bytes.capacity();
        busy = ~std::uint64_t(0);
        if (room)
            ++made;
        if (recall.end != 0)
            proved[job.at] = PROVED{recall.end, recall.spent};
        done.notify_all();
    }
}

}  // namespace carve
