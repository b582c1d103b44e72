// Photos decoded ahead of carving, while the card is still being read.
// Judging a photo is mostly its decode, and the decode depends on the bytes
// up to its end alone (verify::RECALL): so the bytes from each JPEG start
// the sweep notes to the next start are copied as the sweep passes them
// and decoded on a thread of its own, and carving takes over what a decode
// proved when it reaches that start. A card reader's card is read at its
// pace meanwhile, and carving after the sweep is left little to do.
// Bounded: copies waiting or being decoded at most heldbytes, each at most
// filebytes; a start that does not fit, whose bytes hold an unreadable
// sector or a hole, or that carving reaches first, is decoded by carving.
#pragma once

#include "carve/carver.h"
#include "carve/startmap.h"
#include "sweep/sweep.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace carve {

class DECODEAHEAD : public SWEEPVISITOR {
public:
    static constexpr std::uint64_t heldbytes = 24u << 20;
    static constexpr std::uint64_t filebytes = 12u << 20;
    // Proofs kept for carving at most (a card of tiny photos at every cluster).
    static constexpr std::size_t maxproved = std::size_t(1) << 18;

    // Over the starts noted (added to the sweep before this), those at the
    // first byte of a cluster of area that carving may judge (not taken).
    DECODEAHEAD(const STARTMAP& noted, CARVEAREA area);
    // Decodes under way end; those not begun are dropped.
    ~DECODEAHEAD() override;
    DECODEAHEAD(const DECODEAHEAD&) = delete;
    DECODEAHEAD& operator=(const DECODEAHEAD&) = delete;

    void block(const SWEEPBLOCK& b) override;
    void hole(std::uint64_t at, std::uint64_t n) override;
    // The sweep's end: the last start's bytes go to be decoded.
    void ended();

    // What the decode of the photo at byte at proved: its first image's end
    // and the work it cost (end 0: nothing). Waits for one under way; one
    // not begun is dropped, as is every one before at (carving goes on
    // ascending). Each is told once.
    struct PROVED {
        std::uint64_t end = 0;
        std::uint64_t spent = 0;
    };
    PROVED take(std::uint64_t at);

    // Decodes made, and those carving took over.
    std::uint64_t decoded() const;
    std::uint64_t taken() const;

private:
    struct JOB {
        std::uint64_t at = 0;
        std::vector<unsigned char> bytes;
    };
    // The copy being made goes to the thread (or is dropped: full).
    void handover();
    void drop() { copying = false; copy.bytes = {}; }
    void run();

    const STARTMAP& starts;
    const CARVEAREA area;
    const std::uint64_t first, size;
    std::size_t told = 0;  // starts looked at
    bool copying = false;
    JOB copy;  // the bytes from the last JPEG start on, as the sweep passes them

    mutable std::mutex lock;
    std::condition_variable work, done;
    std::deque<JOB> jobs;
    std::map<std::uint64_t, PROVED> proved;
    std::uint64_t held = 0;  // memory of the jobs queued or being decoded
    std::uint64_t busy = ~std::uint64_t(0);  // the start being decoded
    std::uint64_t made = 0, tookover = 0;
    bool stopping = false;
    std::thread thread;  // last: started once the rest is set
};

}  // namespace carve
