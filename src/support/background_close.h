// Closing descriptors off the caller's path: a last close that has to free a replaced file's blocks runs on a thread of its own.
#pragma once

namespace talvane::support {

// Closes `fd` soon, on a background thread, and returns at once. Meant for the last descriptor of
// a file that a rename has just replaced: the file system frees its blocks at that close (about
// half a millisecond per megabyte on ext4), which the caller need not wait for. Closes at once,
// here, when no thread can be had. The descriptor must not be used after the call.
void CloseInBackground(int fd);

}  // namespace talvane::support
