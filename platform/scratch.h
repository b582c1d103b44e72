// Scratch files on the output side: bytes a run keeps for itself for a
// while, in a file that never has a name the user sees and is gone when
// closed, or when the process ends however it ends.
#pragma once

#include <QString>
#include <cstdint>
#include <memory>

namespace platform {

class IMAGEWRITER;

// A new scratch file in the folder dir, open for reading and writing; -1
// when none can be made there.
std::intptr_t openscratch(const QString& dir);
// Closes it (and so frees what it holds); -1 does nothing.
void closescratch(std::intptr_t scratch);
// Writes into the scratch file made on a thread of their own, so that the
// one who keeps bytes there goes on while the output disk writes them;
// pages of zeros are left as holes (sizescratch makes them read as zeros
// at its end). Null when no thread can be had.
std::unique_ptr<IMAGEWRITER> scratchwriter(std::intptr_t scratch);
// The scratch file at least bytes long.
bool sizescratch(std::intptr_t scratch, std::uint64_t bytes);
// n bytes at byte at of the scratch file, all of them or false.
bool readscratch(std::intptr_t scratch, std::uint64_t at, unsigned char* bytes, std::uint64_t n);

// Bytes a file written in dir may still take on its file system; 0 when
// the system cannot tell.
std::uint64_t freespace(const QString& dir);

}  // namespace platform
