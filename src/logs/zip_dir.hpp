#pragma once
// ZipDir: a zip archive (deflate) of every file below a folder, streamed from disk.
#include <functional>
#include <string>

#include "common/result.hpp"

namespace logs {

// Receives one diagnostic line (with its line feed) per entry that went wrong.
using DiagnosticFunc = std::function<void(const std::string&)>;

struct ZipOptions {
    unsigned workers = 0;        // compressing threads; 0: one per processor
    size_t chunkSize = 1 << 20;  // large files are compressed in pieces of this size
};

// Writes the archive of the tree below root into target (created with mode 0666 less the
// umask, or emptied). Entries are named by their path without root (so each begins with "/"),
// depth first in ascending name order; directories get no entry; symbolic links are not
// followed during the walk, but a link's entry holds the content of what it points to. An
// entry whose file cannot be opened stays empty, and one whose copy fails keeps what was
// copied. Only a target that cannot be created is a failure.
//
// Worker threads compress the entries (large files in pieces, each piece with the 32 KiB
// before it as dictionary, as pigz does) ahead of the one writer that appends them in name
// order; the pieces in flight are bounded in number and bytes, whatever the size of the tree.
// A file's content is read up to the length it had when it was opened.
common::Status ZipDir(const std::string& root, const std::string& target,
                      const DiagnosticFunc& diagnostic, const ZipOptions& options = {});

}  // namespace logs
