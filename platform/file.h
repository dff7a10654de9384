// Open files (FileHandle): reads, positional reads, writes, flush. Each handle is closed by
// its destructor; Close() exists for callers that need the close's own error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "platform/error.h"

namespace qvn {

class DirectoryHandle;

class FileHandle {
 public:
  // Opens an existing file for reading only.
  [[nodiscard]] static Result<FileHandle> OpenForRead(const std::filesystem::path& path);
  // Opens an existing regular file for reading, for a check whose bytes must be the ones used
  // afterwards. Fails at once, never blocking, when the entry is anything else: a symbolic link
  // (even to a regular file), a FIFO, a device, a directory, a socket.
  // POSIX: open(O_NOFOLLOW | O_NONBLOCK), then fstat must report a regular file.
  // Windows: CreateFileW sharing read access only, so that while the handle is open nobody can
  // write, replace, rename or delete the file; reparse points and non-disk files are refused.
  [[nodiscard]] static Result<FileHandle> OpenRegular(const std::filesystem::path& path);
  // OpenRegular of a file that is to be renamed afterwards through this handle (MoveTo): a
  // program checked, then started or renamed into place, with no moment where another file
  // could take its name in between. Windows: the handle also has DELETE access (a rename by
  // handle needs it); sharing is still read only, so nobody else writes, renames or deletes
  // the file while it is open. POSIX: OpenRegular.
  [[nodiscard]] static Result<FileHandle> OpenRegularToMove(const std::filesystem::path& path);
  // OpenRegular of the entry `name` of an open directory. POSIX: openat through the directory's
  // descriptor, so the file is the one in that folder even if the folder was renamed since.
  // Windows: OpenRegular of directory.path() / name (the held folder cannot be renamed).
  [[nodiscard]] static Result<FileHandle> OpenRegularIn(const DirectoryHandle& directory,
                                                        const std::filesystem::path& name);
  // Creates the file, or truncates it to length 0, open for reading and writing. `mode` is the
  // POSIX permission bits before the umask (0666 for downloads, 0644 for whole-file writes);
  // Windows makes an ordinary writable file.
  [[nodiscard]] static Result<FileHandle> Create(const std::filesystem::path& path, unsigned mode);
  // Opens the file for reading and writing as it is, creating it (empty) when it does not
  // exist: for files that grow across runs by positional writes. `mode` as for Create. POSIX
  // refuses a symbolic link at `path` (O_NOFOLLOW).
  [[nodiscard]] static Result<FileHandle> OpenOrCreate(const std::filesystem::path& path,
                                                       unsigned mode);
  // Creates a new file open for reading and writing; fails when anything exists at `path`
  // (POSIX: O_EXCL; Windows: CREATE_NEW). `mode` as for Create. For files never to be
  // overwritten, such as a signing key.
  [[nodiscard]] static Result<FileHandle> CreateNew(const std::filesystem::path& path,
                                                    unsigned mode);
  // CreateNew of the entry `name` of an open directory: a new file in that very folder, never
  // a link followed or a file that was there before (a planted link, FIFO or file makes it
  // fail). POSIX: openat(O_CREAT | O_EXCL | O_NOFOLLOW) through the directory's descriptor,
  // `mode` less the umask. Windows: CREATE_NEW in directory.path() (the held folder cannot be
  // renamed), which fails on any existing entry, a reparse point included.
  [[nodiscard]] static Result<FileHandle> CreateNewIn(const DirectoryHandle& directory,
                                                      const std::filesystem::path& name,
                                                      unsigned mode);
  // Opens a file to be rewritten in place, in a folder that others may share: creates it
  // (`mode` as for Create) when missing, and otherwise opens it as it is, without truncating.
  // Fails at once, never blocking, when the entry is not a regular file (a symbolic link, a
  // FIFO, a device, a directory) or when the file has more than one name (a hard link would
  // make the write land in someone else's file).
  // POSIX: open(O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK), then fstat: regular, one link.
  // Windows: OPEN_ALWAYS of the entry itself (FILE_FLAG_OPEN_REPARSE_POINT); a reparse point,
  // a non-disk file or a file with more than one link is refused.
  [[nodiscard]] static Result<FileHandle> OpenForRewrite(const std::filesystem::path& path,
                                                         unsigned mode);
  // OpenForRewrite of the entry `name` of an open directory (POSIX: through its descriptor).
  [[nodiscard]] static Result<FileHandle> OpenForRewriteIn(const DirectoryHandle& directory,
                                                           const std::filesystem::path& name,
                                                           unsigned mode);
  // Opens the entry `name` of an open directory for reading and for appending, creating it
  // (`mode` as for Create) when missing: every Write lands at the end of the file as it is at
  // that moment, so that processes appending to one file at once never write over each other's
  // bytes, whatever its size was when they looked. Refused at once, never blocking, as
  // OpenForRewrite refuses: an entry that is not a regular file, or a file with other names.
  // POSIX: openat(O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK) through the
  // directory's descriptor, then fstat: regular, one link. Windows: OPEN_ALWAYS of
  // directory.path() / name itself (FILE_FLAG_OPEN_REPARSE_POINT) with FILE_APPEND_DATA but not
  // FILE_WRITE_DATA, which makes the system put each write at the end, and read access; shared
  // for everything, so another process may rename the file while it is open; a reparse point,
  // a non-disk file or a file with more than one link is refused.
  [[nodiscard]] static Result<FileHandle> OpenForAppendIn(const DirectoryHandle& directory,
                                                          const std::filesystem::path& name,
                                                          unsigned mode);

  FileHandle(FileHandle&&) noexcept;
  FileHandle& operator=(FileHandle&&) noexcept;
  ~FileHandle();

  // Reads up to buffer.size() bytes from the current position; 0 at the end of the file.
  [[nodiscard]] Result<std::size_t> Read(std::span<std::byte> buffer);
  // Reads exactly buffer.size() bytes at `offset`; reaching the end first is an error.
  // ReadAt and WriteAt may be called from several threads on one handle at once, beside Read
  // and Write: each moves bytes at its own offset and none moves the position. POSIX: pread and
  // pwrite. Windows: transfers with an OVERLAPPED offset, which move the handle's file pointer,
  // put back under a lock of the handle that Read and Write take too (a synchronous handle
  // serialises its transfers anyway).
  [[nodiscard]] Status ReadAt(std::int64_t offset, std::span<std::byte> buffer);
  // Writes the whole buffer at the current position.
  [[nodiscard]] Status Write(std::span<const std::byte> buffer);
  // Writes the whole buffer at `offset`, leaving the current position alone; writing past the
  // end extends the file (a gap reads as zeros).
  [[nodiscard]] Status WriteAt(std::int64_t offset, std::span<const std::byte> buffer);
  // Flushes the file's data to disk.
  [[nodiscard]] Status Sync();
  // Makes the file's bytes durable, and of its metadata what reading them needs (POSIX
  // fdatasync; Windows FlushFileBuffers). Cheaper than Sync where the size did not change.
  [[nodiscard]] Status SyncData();
  // Cuts or extends the file to `length` bytes (POSIX ftruncate; Windows SetEndOfFile), leaving
  // the current position alone.
  [[nodiscard]] Status SetLength(std::int64_t length);
  // Lets the owner, and whoever may read the file, execute it (POSIX fchmod: adds the x bits
  // that match the read bits). Windows runs any readable .exe: does nothing there.
  [[nodiscard]] Status AllowExecute();
  // Renames this open file, known by the name `from`, to `to` on the same volume (its folder or
  // another), replacing a file there in one step; then flushes the entries of `to`'s folder
  // (POSIX; Windows journals them, as for RenameFileReplacing). The file renamed is the one
  // this handle holds, never another that took its name. Windows: SetFileInformationByHandle
  // (FileRenameInfo, replace), on a handle from OpenRegularToMove. POSIX: rename(2) when
  // `from` is still this file (device and inode) just before, and `to` is this file after;
  // fails with "<from> is no longer the file that was checked" otherwise.
  [[nodiscard]] Status MoveTo(const std::filesystem::path& from, const std::filesystem::path& to);
  // Whether the system would start this file as a program (POSIX: an execute bit for this
  // user, by fstat; Windows: true, it starts any readable .exe).
  [[nodiscard]] Result<bool> Executable() const;
  // Lets the file take room only for the ranges written to it: Windows marks it sparse
  // (FSCTL_SET_SPARSE); POSIX files are sparse where never written, and nothing is done.
  [[nodiscard]] Status MakeSparse();
  // Tells the system that these bytes, already flushed, will not be read through this file
  // soon, so that the memory caching them can serve other work. A hint: it may do nothing
  // (Windows) and never fails.
  void DropCached(std::int64_t offset, std::int64_t length);
  // Closes the file and reports the close's error. Later calls do nothing.
  [[nodiscard]] Status Close();
  // The file's size now, from the open file (fstat, GetFileSizeEx).
  [[nodiscard]] Result<std::int64_t> Size() const;
  // Whether the entry `name` of `directory` is this very file (a link there is itself, never
  // followed): false when the entry is missing or is another file, as after the file was
  // renamed away and something else took its name. POSIX: fstat against fstatat through the
  // directory's descriptor (device and inode). Windows: the volume serial number and file index
  // of this handle against those of the entry, opened for its attributes only (the index alone
  // when this handle's volume reads as 0, as Wine reports it for a file renamed while open).
  [[nodiscard]] Result<bool> IsEntryIn(const DirectoryHandle& directory,
                                       const std::filesystem::path& name) const;
  // Waits until no other open of the file holds its lock, then takes it, for writers that take
  // turns at one file (the journal: append or rename it, one process at a time). Advisory: it
  // keeps out only those who ask for it, and reads and writes through other handles go on. Each
  // FileHandle is a holder of its own, two opens of one file in one process included. Held
  // until Unlock or until the handle is closed.
  // POSIX: flock(LOCK_EX) (a descriptor inherited across fork shares it; ours are close-on-exec).
  // Windows: LockFileEx(LOCKFILE_EXCLUSIVE_LOCK) of one byte far past any end of file: Windows
  // locks bar other handles from the bytes they cover, and nobody uses that one. The handle
  // needs read or write access to the data.
  [[nodiscard]] Status Lock();
  // Releases what Lock took; does nothing when the lock is not held.
  void Unlock();
  // The system's handle for other platform backends: a descriptor on POSIX, a HANDLE on
  // Windows. Stays owned by this object; -1 or null once closed.
  std::intptr_t NativeHandle() const;
  // Takes ownership of a handle that another platform backend opened (a descriptor on POSIX, a
  // HANDLE on Windows); `path` names it in error texts.
  static FileHandle Adopt(std::intptr_t native_handle, std::string path);

 private:
  struct Impl;
  explicit FileHandle(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads the rest of an open file. Fails with "file larger than <max_bytes> bytes" when more
// is left, without reading past max_bytes + 1.
[[nodiscard]] Result<std::string> ReadToEnd(FileHandle& file, std::size_t max_bytes);

// Reads a whole file. Fails when it holds more than `max_bytes` bytes, without reading past
// max_bytes + 1.
[[nodiscard]] Result<std::string> ReadWholeFile(const std::filesystem::path& path,
                                                std::size_t max_bytes);

// Reads a whole file that must be a regular file, in a folder that others may share: opened
// with FileHandle::OpenRegular, so a link, FIFO, device or directory in its place fails at
// once, never blocking and never read through. Fails as ReadWholeFile does beyond `max_bytes`.
[[nodiscard]] Result<std::string> ReadRegularFile(const std::filesystem::path& path,
                                                  std::size_t max_bytes);

// Rewrites the file in place: opens it with OpenForRewrite (created with `mode` when missing;
// never through a link, symbolic or hard, never blocking on a FIFO), truncates it, writes
// `content` and closes it. No temporary file is made: a reader that looks meanwhile may find
// the file empty.
[[nodiscard]] Status WriteWholeFile(const std::filesystem::path& path, std::string_view content,
                                    unsigned mode);

// Creates the new file `name` in `directory` (FileHandle::CreateNewIn: never over anything that
// is there), writes `content` and closes it.
[[nodiscard]] Status WriteNewFileIn(const DirectoryHandle& directory,
                                    const std::filesystem::path& name, std::string_view content,
                                    unsigned mode);

// Size of a file, following symbolic links.
[[nodiscard]] Result<std::int64_t> FileSize(const std::filesystem::path& path);

// True when the entry itself is a directory; a symbolic link to one is not.
bool IsDirectoryEntry(const std::filesystem::path& path);

// Whether users other than the owner may read the file: POSIX, a read bit for the group or for
// others (following symbolic links). Windows grants access by ACLs, not mode bits, and a file in
// the user's profile is private to the user by default: the answer there is always false.
[[nodiscard]] Result<bool> ReadableByOthers(const std::filesystem::path& path);

// Whether a file that CreateNewIn made with a mode that denies writing to the group and others
// can be written by no other account for as long as it exists, so that the bytes this process
// wrote through its handle are the file's bytes. POSIX: yes, the mode's group bits also mask
// any default ACL of the folder. Windows: no, a new file takes its folder's inherited ACL,
// which in a shared install may let other accounts write it; only a handle that denies
// writers, opened once the writing is done, holds what it reads.
bool NewFilesWritableByOwnerOnly();

}  // namespace qvn
