// What one connection holds of a request body or of an answer: in memory up to a small budget,
// past it in an unlinked temporary file, so that a thousand large uploads, or a multi-gigabyte
// answer to a client that reads slowly, take disk space and not the worker's memory, and no
// module call ever waits for a client.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorvhost::core {

// Body bytes past the preloaded ones that are kept in memory; a longer rest goes to a temporary
// file as it arrives (16 KB, as small as a web server's usual body buffer).
constexpr uint64_t kBodyMemory = 16 * 1024;
// Answer bytes waiting for the client that are kept in memory; past this the answer goes on in
// a temporary file, sent from there as the client takes it.
constexpr size_t kAnswerMemory = 256 * 1024;

// A file of at most this many bytes is read into memory behind the answer's head
// (OutputSpool::AppendFile); larger ones are sent from the file.
constexpr uint64_t kCopiedFileSize = 16 * 1024;

// A new temporary file, open for reading and writing and already unlinked, so that it goes away
// with its descriptor whatever happens to the process; -1 (errno set) when none can be made.
int OpenTemporaryFile();

// A request body as it arrives. Its first `head` bytes always stay in memory, since the module
// gets them as one block; the rest stays in memory up to kBodyMemory and goes to a temporary
// file when it is longer.
class BodyStore {
public:
    BodyStore() = default;
    ~BodyStore();
    BodyStore(const BodyStore&) = delete;
    BodyStore& operator=(const BodyStore&) = delete;

    // Forgets the last body and waits for one of `length` bytes.
    void Start(uint64_t length, size_t head);
    // Forgets the last body and waits for one whose length is known only at its end (a web
    // server that forwards a chunked upload without CONTENT_LENGTH), of at most `limit` bytes;
    // End() then makes what was received the body.
    void StartOpen(uint64_t limit, size_t head);
    void End() { length_ = received_; }
    // The length is known only once End() has been called.
    bool open() const { return open_; }
    // Takes up to `remaining()` of the bytes given and returns how many it took; -1 (errno set)
    // when the temporary file cannot be made or written.
    ssize_t Append(const char* data, size_t size);
    uint64_t remaining() const { return length_ - received_; }
    uint64_t received() const { return received_; }
    bool complete() const { return received_ == length_; }
    // Whether the body went to a temporary file.
    bool on_disk() const { return fd_ >= 0; }
    // The first bytes, as many as have come of the `head` asked for.
    std::span<const unsigned char> head() const { return head_; }
    // Copies the next bytes after the head (those not yet handed out) into `out`: the count, 0
    // at the end of what was received, -1 (errno set, and logged) when the temporary file cannot
    // be read.
    ssize_t Read(std::span<unsigned char> out);
    // Frees what the body held, its memory included.
    void Clear();

private:
    uint64_t length_ = 0;  // an open body's limit until End()
    uint64_t received_ = 0;
    bool open_ = false;
    size_t head_size_ = 0;
    std::vector<unsigned char> head_;
    std::vector<unsigned char> rest_;  // the rest while it is kept in memory
    int fd_ = -1;                      // the rest's file, when it is long
    uint64_t rest_size_ = 0;
    uint64_t read_at_ = 0;  // in the rest
};

// What one worker's answer spools may hold in their temporary files together, over all its
// connections: clients that never read would otherwise take a copy of every answer each (a Fetch
// of the post log is as large as the log). A file counts until its answer is out: its sent part
// is not freed before, since sendfile() lends the file's own pages to the socket, and a hole
// punched behind the sent bytes changed answers still on their way (seen over loopback TCP).
struct SpoolBudget {
    uint64_t limit = UINT64_MAX;
    uint64_t held = 0;
};

// The bytes of answers waiting for a client, in order: bytes in memory, then at most one file
// (a static file sent as it lies, or the temporary file that an answer past kAnswerMemory goes
// on in). Nothing here blocks.
class OutputSpool {
public:
    // The budget, when one is given, is shared with the worker's other spools and outlives
    // this one.
    explicit OutputSpool(SpoolBudget* budget = nullptr) : budget_(budget) {}
    ~OutputSpool();
    OutputSpool(const OutputSpool&) = delete;
    OutputSpool& operator=(const OutputSpool&) = delete;

    // Queues a copy of the bytes; false (errno set) when the temporary file cannot take them,
    // or EFBIG (logged) when they would take the worker's spools past their budget.
    bool Append(std::string_view bytes);
    // Queues `size` bytes of the file from `offset` (a small file is read at once, behind the
    // bytes in memory); the spool closes the descriptor when they are sent or dropped. A
    // borrowed descriptor stays with its owner: the spool keeps a duplicate of it when it has
    // to send from the file later, and false (errno set, nothing queued) means that duplicate
    // could not be made. Nothing may be appended after a file given here.
    bool AppendFile(int fd, off_t offset, uint64_t size, bool borrowed = false);

    enum class Sent { kAll, kBlocked, kFailed };
    // Sends what waits, then the ranges given straight to the socket once nothing else waits,
    // and queues what the socket does not take at once. kFailed (errno set): the socket or the
    // spool failed.
    Sent SendOrQueue(int socket, std::span<const iovec> parts);
    // Sends what waits without blocking; `progress` tells whether any byte went out.
    // kFailed (errno set): the socket failed, or the file came short.
    Sent SendTo(int socket, bool& progress);

    bool empty() const { return Pending() == 0; }
    uint64_t Pending() const { return memory_.size() - memory_at_ + (file_end_ - file_at_); }
    // What the memory part takes, its sent bytes not yet dropped included.
    size_t MemoryHeld() const { return memory_.size(); }
    // Drops everything and closes the file.
    void Clear();

private:
    void CloseFile();

    SpoolBudget* budget_;
    uint64_t budgeted_ = 0;  // bytes of the temporary file counted in the budget
    std::string memory_;
    size_t memory_at_ = 0;
    int file_fd_ = -1;
    bool spooling_ = false;  // the file is our temporary file, still open for appending
    off_t file_at_ = 0;      // next byte to send
    off_t file_end_ = 0;
};

}  // namespace quorvhost::core
