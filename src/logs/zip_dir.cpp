/*
 * Writes a zip of every file below a folder, compressing in parallel while each entry stays one
 * ordinary deflate stream. ZipDir lists the files depth first in name order. Writer cuts each file
 * into pieces that Compressor's workers read with pread and deflate, using up to 32 KiB of
 * preceding bytes as a preset dictionary and ending each non-final piece with a sync flush so the
 * outputs join. Writer appends finished pieces as raw data in planned order, combines their CRCs
 * and closes each entry with its size and CRC, while a window bounds the pieces and bytes in
 * flight.
 */
#include "logs/zip_dir.hpp"
#include "http/util.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text.hpp"

namespace logs {

namespace {

// A piece is compressed with at most this many preceding bytes as its dictionary, the furthest
// deflate can refer back.
constexpr size_t kDictionary = 32 * 1024;          // deflate's window
// Produce stops planning when either this count or the byte limit below is reached; Run frees room
// as each piece is written.
constexpr size_t kMaxPiecesInFlight = 64;          // pieces read or compressed ahead
constexpr uint64_t kMaxBytesInFlight = 16u << 20;  // their uncompressed bytes
constexpr unsigned kMaxWorkers = 8;
// A final empty block (fixed codes): ends a deflate stream left open by a sync flush.
constexpr unsigned char kFinalBlock[] = {0x03, 0x00};

std::string SysError(const char* op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + common::ErrnoText(err);
}

// Names in the folder in ascending byte order (without "." and ".."); empty when unreadable.
std::vector<std::string> SortedNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") {
            names.emplace_back(n);
        }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Paths of the files below root in archive order: depth first, names ascending. The root may
// be a link to the folder; below it, links are not followed.
void Walk(const std::string& path, bool isRoot, std::vector<std::string>& files) {
    struct stat st {};
    // A link below the root is not a folder to lstat, so it is listed as a file; OpenNext then
    // opens what it points to, and a link to a folder fails as not a regular file.
    if ((isRoot ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
        return;  // vanished between listing and examining
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    for (const std::string& name : SortedNames(path)) {
        Walk(path == "/" ? "/" + name : path + "/" + name, false, files);
    }
}

// Shared by all pieces of one file: the descriptor closes when the producer and the last piece
// holding it let go.
struct OpenFile {
    int fd = -1;
    ~OpenFile() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

// One piece of one file: read, checksummed and compressed by a worker.
struct Piece {
    size_t entry = 0;                // index into the file list
    std::shared_ptr<OpenFile> file;  // null when the file could not be opened
    std::string openFailure;
    uint64_t fileSize = 0;  // the length when opened: what is read
    uint64_t offset = 0;
    size_t length = 0;
    bool last = true;
    // Results, valid once done.
    std::vector<unsigned char> dictionary;  // the bytes before offset as read
    std::vector<unsigned char> tail;        // the last bytes of dictionary + data
    std::vector<unsigned char> out;         // raw deflate data
    size_t got = 0;                         // bytes of data read
    uLong crc = 0;
    std::string failure;  // a read or compression error
    bool done = false;
};

class Compressor {
  public:
    explicit Compressor(unsigned workers) {
        for (unsigned i = 0; i < workers; ++i) {
            // Each worker runs Work until the destructor asks it to stop.
            threads_.emplace_back([this] { http::RunGuarded("zip worker", [this] { Work(); }); });
        }
    }
    ~Compressor() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        // Workers leave only once the queue is empty, so pieces already submitted are still
        // compressed before the joins return.
        wake_.notify_all();
        for (auto& t : threads_) {
            t.join();
        }
    }
    void Submit(std::shared_ptr<Piece> piece) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(piece));
        }
        wake_.notify_one();
    }
    void Wait(const Piece& piece) {
        std::unique_lock lock(mutex_);
        // done is set under the same mutex, so a piece finished between the check and the wait is
        // not missed; done_ serves every piece, hence the per-piece predicate.
        done_.wait(lock, [&] { return piece.done; });
    }

  private:
    void Work() {
        z_stream z{};
        // One stream per worker, reset for each piece; if it cannot be set up, state is null and
        // every piece this worker takes fails with the out-of-memory text.
        if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8,
                         Z_DEFAULT_STRATEGY) != Z_OK) {
            z.state = nullptr;
        }
        std::vector<unsigned char> buffer;
        for (;;) {
            std::shared_ptr<Piece> piece;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) {
                    break;
                }
                piece = std::move(queue_.front());
                queue_.pop_front();
            }
            Compress(*piece, z, buffer);
            {
                std::lock_guard lock(mutex_);
                piece->done = true;
            }
            done_.notify_all();
        }
        if (z.state != nullptr) {
            deflateEnd(&z);
        }
    }

    static void Compress(Piece& p, z_stream& z, std::vector<unsigned char>& buffer) {
        if (!p.file) {
            p.out.assign(std::begin(kFinalBlock), std::end(kFinalBlock));
            return;
        }
        // Example: with 64 KiB pieces, the piece at offset 65536 reads from 32768, so total is
        // 98304 and the first 32768 bytes serve as its dictionary.
        const size_t before = static_cast<size_t>(std::min<uint64_t>(kDictionary, p.offset));
        const size_t total = before + p.length;
        buffer.resize(total);
        size_t have = 0;
        // Short reads continue, EINTR is retried, end of file stops early and another error stops
        // with its text; have counts what was read.
        while (have < total) {
            const ssize_t n = ::pread(p.file->fd, buffer.data() + have, total - have,
                                      static_cast<off_t>(p.offset - before + have));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                p.failure = common::ErrnoText(errno);
                break;
            }
            if (n == 0) {
                break;
            }
            have += static_cast<size_t>(n);
        }
        // When the file shrank below offset, the dictionary comes out shorter than before, so it
        // cannot equal the previous tail and Append ends the entry.
        p.dictionary.assign(buffer.begin(),
                            buffer.begin() + static_cast<long>(std::min(have, before)));
        p.got = have > before ? have - before : 0;
        // The bytes just before the next piece's offset, which its dictionary must equal: a full
        // first piece of 65536 keeps bytes 32768 to 65535, exactly what the piece at 65536 reads
        // first.
        const size_t keep = std::min(kDictionary, have);
        p.tail.assign(buffer.begin() + static_cast<long>(have - keep),
                      buffer.begin() + static_cast<long>(have));
        const unsigned char* data = buffer.data() + before;
        // The CRC covers only this piece's data; Append joins it to the entry's with
        // crc32_combine.
        p.crc = crc32(0, data, static_cast<uInt>(p.got));

        if (z.state == nullptr || deflateReset(&z) != Z_OK) {
            p.failure = "deflate: out of memory";
            p.out.clear();
            p.got = 0;
            return;
        }
        // A dictionary is set only when it was read whole; Append rejects a short one anyway.
        if (before > 0 && p.dictionary.size() == before) {
            deflateSetDictionary(&z, p.dictionary.data(), static_cast<uInt>(before));
        }
        // A sync flush ends the output on a byte boundary without marking a final block, so the
        // next piece's output can follow; only a file's last piece finishes the stream.
        const int flush = p.last ? Z_FINISH : Z_SYNC_FLUSH;
        // deflateBound covers the data; the 64 extra bytes leave room for the flush marker, and
        // the loop doubles the buffer should it still fill.
        p.out.resize(deflateBound(&z, p.got) + 64);
        z.next_in = const_cast<unsigned char*>(data);
        z.avail_in = static_cast<uInt>(p.got);
        size_t written = 0;
        int rc = Z_OK;
        do {
            if (written == p.out.size()) {
                p.out.resize(p.out.size() * 2);
            }
            z.next_out = p.out.data() + written;
            z.avail_out = static_cast<uInt>(p.out.size() - written);
            rc = deflate(&z, flush);
            written = p.out.size() - z.avail_out;
        } while (rc == Z_OK && (z.avail_out == 0 || (flush == Z_FINISH)));
        if (rc != Z_STREAM_END && rc != Z_OK && rc != Z_BUF_ERROR) {
            p.failure = "deflate failed";
        }
        p.out.resize(written);
    }

    std::mutex mutex_;  // guards queue_, stopping_ and every Piece::done
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Piece>> queue_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// The single writer: appends the compressed pieces in order as raw zip entries.
class Writer {
  public:
    Writer(zipFile zip, const std::vector<std::string>& files, size_t rootLength,
           const DiagnosticFunc& diagnostic, const ZipOptions& options, unsigned workers)
        : zip_(zip),
          files_(files),
          rootLength_(rootLength),
          diagnostic_(diagnostic),
          chunk_(std::max<size_t>(options.chunkSize, kDictionary)),
          compressor_(workers) {}

    // Pieces may finish in any order across workers, but each is waited for and appended in
    // planned order; producing after every append keeps the window full.
    void Run() {
        Produce();
        while (!pending_.empty()) {
            std::shared_ptr<Piece> piece = std::move(pending_.front());
            pending_.pop_front();
            compressor_.Wait(*piece);
            inFlightBytes_ -= piece->length;
            Append(*piece);
            Produce();
        }
    }

  private:
    void Diagnose(const char* format, const std::string& text) {
        if (diagnostic_) {
            std::string line = format;
            line.replace(line.find("%s"), 2, text);
            diagnostic_(line);
        }
    }

    // Opens files and plans their pieces while the window has room.
    void Produce() {
        while (next_ < files_.size() && pending_.size() < kMaxPiecesInFlight &&
               inFlightBytes_ < kMaxBytesInFlight) {
            if (!nextFile_ && nextFailure_.empty()) {
                OpenNext();
            }
            auto piece = std::make_shared<Piece>();
            piece->entry = next_;
            // A file that could not be opened becomes one piece of length 0, last by default, so
            // the producer moves on to the next file.
            if (!nextFailure_.empty()) {
                piece->openFailure = std::move(nextFailure_);
                nextFailure_.clear();
            } else {
                piece->file = nextFile_;
                piece->fileSize = nextSize_;
                piece->offset = nextOffset_;
                // Example: a 150000-byte file with 65536-byte chunks gives pieces at 0 and 65536
                // of 65536 bytes and a last one at 131072 of 18928; an empty file gives one last
                // piece of length 0.
                piece->length =
                    static_cast<size_t>(std::min<uint64_t>(chunk_, nextSize_ - nextOffset_));
                piece->last = nextOffset_ + piece->length >= nextSize_;
                nextOffset_ += piece->length;
            }
            if (piece->last) {
                nextFile_.reset();
                ++next_;
            }
            inFlightBytes_ += piece->length;
            pending_.push_back(piece);
            compressor_.Submit(std::move(piece));
        }
    }

    void OpenNext() {
        const std::string& path = files_[next_];
        // Non-blocking, so that a FIFO or a device cannot hold the export.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            nextFailure_ = SysError("open", path, errno);
            return;
        }
        auto file = std::make_shared<OpenFile>();
        file->fd = fd;
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            nextFailure_ = "open " + path + ": not a regular file";
            return;
        }
        nextFile_ = std::move(file);
        nextSize_ = static_cast<uint64_t>(st.st_size);
        nextOffset_ = 0;
    }

    void Append(const Piece& p) {
        // Every file index gets one entry, begun with its first piece; current_ starts at the
        // largest size_t, so index 0 begins one too.
        if (p.entry != current_) {
            current_ = p.entry;
            Begin(p);
        }
        if (!open_) {
            return;  // the entry could not be created, or it has ended early
        }
        if (!p.openFailure.empty()) {
            Diagnose("Open failed: %s\n", p.openFailure);
            // The entry stays in the archive, holding an empty deflate stream.
            Write(kFinalBlock, sizeof kFinalBlock);
            End();
            return;
        }
        // Each piece was compressed against the bytes it read before itself; they must be
        // the bytes the previous piece read, or the stream would not decompress.
        if (p.offset > 0 && p.dictionary != previousTail_) {
            Diagnose("Copy failed: %s\n", files_[p.entry] + ": the file changed while it was read");
            Write(kFinalBlock, sizeof kFinalBlock);
            End();
            return;
        }
        Write(p.out.data(), p.out.size());
        crc_ = crc32_combine(crc_, p.crc, static_cast<z_off_t>(p.got));
        size_ += p.got;
        previousTail_ = p.tail;
        if (!p.failure.empty()) {
            Diagnose("Copy failed: %s\n", "read " + files_[p.entry] + ": " + p.failure);
        }
        if (p.last) {
            End();
        } else if (!p.failure.empty() || p.got < p.length) {
            // Read error or a file that shrank: the entry keeps what was copied.
            Write(kFinalBlock, sizeof kFinalBlock);
            End();
        }
    }

    void Begin(const Piece& p) {
        const std::string name = files_[p.entry].substr(rootLength_);
        zip_fileinfo info{};
        // Zip64 fields are requested for files of 0xffffffff bytes or more, beyond what the plain
        // 32-bit sizes hold.
        const int zip64 = p.fileSize >= 0xffffffffULL ? 1 : 0;
        // Opened raw: minizip stores the deflate data as given, and End supplies the uncompressed
        // size and CRC.
        open_ = zipOpenNewFileInZip4_64(zip_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                        Z_DEFLATED, Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, 8,
                                        Z_DEFAULT_STRATEGY, nullptr, 0, 0, 0, zip64) == ZIP_OK;
        if (!open_) {
            Diagnose("Create failed: %s\n", "zip: cannot add entry " + name);
        }
        crc_ = 0;
        size_ = 0;
        previousTail_.clear();
        writeFailed_ = false;
    }

    void Write(const void* data, size_t size) {
        if (!writeFailed_ && size > 0 &&
            zipWriteInFileInZip(zip_, data, static_cast<unsigned>(size)) != ZIP_OK) {
            writeFailed_ = true;
            Diagnose("Copy failed: %s\n",
                     "zip: cannot write entry " + files_[current_].substr(rootLength_));
        }
    }

    void End() {
        zipCloseFileInZipRaw64(zip_, size_, crc_);
        open_ = false;
    }

    zipFile zip_;
    const std::vector<std::string>& files_;
    size_t rootLength_;
    const DiagnosticFunc& diagnostic_;
    size_t chunk_;

    // Producer side.
    size_t next_ = 0;
    std::shared_ptr<OpenFile> nextFile_;
    std::string nextFailure_;
    uint64_t nextSize_ = 0;
    uint64_t nextOffset_ = 0;
    std::deque<std::shared_ptr<Piece>> pending_;
    uint64_t inFlightBytes_ = 0;

    // Writer side.
    size_t current_ = static_cast<size_t>(-1);
    bool open_ = false;
    bool writeFailed_ = false;
    uLong crc_ = 0;
    uint64_t size_ = 0;
    std::vector<unsigned char> previousTail_;

    Compressor compressor_;  // last: its threads stop before the rest goes away
};

}  // namespace

common::Status ZipDir(const std::string& root, const std::string& target,
                      const DiagnosticFunc& diagnostic, const ZipOptions& options) {
    auto fail = [&](const std::string& text) {
        if (diagnostic) {
            diagnostic("Create zip file failed: " + text + "\n");
        }
        return common::Fail(text);
    };
    // Creating the target with open first gives an errno text for a bad path, which zipOpen64's
    // null result would not.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        return fail(SysError("open", target, errno));
    }
    ::close(fd);
    zipFile zip = zipOpen64(target.c_str(), APPEND_STATUS_CREATE);
    if (zip == nullptr) {
        return fail("open " + target + ": cannot start the archive");
    }
    std::string base = root;
    // Entry names are the paths past base: base "/var/log" and file "/var/log/apt/history.log"
    // give "/apt/history.log"; with base "/", nothing is cut.
    while (base.size() > 1 && base.back() == '/') {
        base.pop_back();
    }
    std::vector<std::string> files;
    Walk(base, true, files);
    // hardware_concurrency may return 0, which the clamp turns into one worker; at most eight run.
    unsigned workers = options.workers != 0 ? options.workers : std::thread::hardware_concurrency();
    workers = std::clamp(workers, 1u, kMaxWorkers);
    {
        // The writer's scope ends, joining the workers, before zipClose finishes the archive.
        Writer writer(zip, files, base == "/" ? 0 : base.size(), diagnostic, options, workers);
        writer.Run();
    }
    zipClose(zip, nullptr);
    // Files that could not be read or added only produce diagnostic lines; the archive is still
    // reported as made.
    return {};
}

}  // namespace logs
