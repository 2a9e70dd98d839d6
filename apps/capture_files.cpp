#include "capture_files.h"

#include "messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <set>

namespace capture_files {
namespace {

std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a file is: its device and inode when it exists, else its folder's and its name.
struct Identity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;
  bool known = false;
  bool operator==(const Identity& o) const { return known && o.known && dev == o.dev && ino == o.ino && name == o.name; }
};

Identity IdentityOf(const std::string& path) {
  Identity id;
  struct stat st;
  const std::string target = Resolve(path);
  if (stat(target.c_str(), &st) == 0) {
    id = {st.st_dev, st.st_ino, "", true};
  } else if (stat(DirOf(target).c_str(), &st) == 0) {
    id = {st.st_dev, st.st_ino, BaseOf(target), true};
  }
  return id;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", app_messages::ProgramName(), message.c_str());
  return 1;
}

// The folder an output goes into: there, a folder, and one this process may write in.
int CheckFolder(const File& f, const std::string& target) {
  const std::string dir = DirOf(target);
  struct stat st;
  if (stat(dir.c_str(), &st) != 0)
    return Fail("cannot write " + f.path + ": there is no such folder (" + dir + "); make it, or name another");
  if (!S_ISDIR(st.st_mode)) return Fail("cannot write " + f.path + ": " + dir + " is not a folder");
  // A file made and taken away again: permissions, a read-only mount, a file system
  // that takes no new files all answer here, not after the run.
  std::string probe = dir + "/.capvox-capture.XXXXXX";
  const int fd = mkostemp(probe.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Fail("cannot write " + f.path + " in " + dir + ": " + app_messages::System(err) +
                (err == EROFS ? "; choose a folder on a writable disk" : "; choose a folder you may write in"));
  }
  close(fd);
  unlink(probe.c_str());
  return 0;
}

}  // namespace

std::string Resolve(const std::string& path) {
  std::string at = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
    char buf[PATH_MAX];
    const ssize_t n = readlink(at.c_str(), buf, sizeof buf - 1);
    if (n <= 0) return at;
    std::string to(buf, size_t(n));
    at = to[0] == '/' ? to : DirOf(at) + "/" + to;
  }
  return at;
}

int Check(const std::vector<File>& files, bool overwrite) {
  std::vector<Identity> ids;
  for (const File& f : files) ids.push_back(IdentityOf(f.path));
  for (size_t i = 0; i < files.size(); ++i)
    for (size_t k = 0; k < i; ++k) {
      if (!(ids[i] == ids[k]) || (files[i].kind == Kind::Input && files[k].kind == Kind::Input)) continue;
      // Settings are read before they are written again.
      if (files[k].kind == Kind::Stream && files[i].kind == Kind::Input && files[k].what == "--save-settings")
        continue;
      std::fprintf(stderr, "%s: %s (%s) and %s (%s) are the same file; name another for one of them "
                   "(see %s --help)\n", app_messages::ProgramName(), files[k].what.c_str(), files[k].path.c_str(),
                   files[i].what.c_str(), files[i].path.c_str(), app_messages::ProgramName());
      return 2;
    }
  std::set<std::string> folders;  // each checked once: a chain names a thousand segments
  for (const File& f : files) {
    if (f.kind == Kind::Input) continue;
    const std::string target = Resolve(f.path);
    struct stat st;
    const bool exists = f.kind != Kind::Journal && stat(target.c_str(), &st) == 0;
    // A name the file system cannot hold (over 255 bytes), a loop of links: said now,
    // not after the run. No file and no folder are left to the checks below.
    if (!exists && f.kind != Kind::Journal && errno != ENOENT && errno != ENOTDIR)
      return Fail("cannot write " + f.what + " " + f.path + ": " + app_messages::System(errno));
    // What is there decides first: a device written into needs no folder to write in.
    if (!exists || S_ISREG(st.st_mode))
      if (folders.insert(DirOf(target)).second)
        if (int r = CheckFolder(f, target)) return r;
    if (!exists) continue;
    if (S_ISDIR(st.st_mode)) return Fail("cannot write " + f.what + " " + f.path + ": it is a folder; name a file in it");
    if (S_ISREG(st.st_mode)) {
      if (!overwrite) return Fail(f.path + " exists; -y (--overwrite) replaces it");
      continue;
    }
    // Nothing but a regular file is ever replaced. A stream goes into a FIFO or a
    // character device (/dev/null, a terminal) as it would through the shell.
    if (f.kind == Kind::Stream && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) continue;
    return Fail("cannot write " + f.what + " " + f.path + ": it is not a regular file (" +
                (S_ISFIFO(st.st_mode)  ? "a FIFO"
                 : S_ISCHR(st.st_mode) ? "a character device"
                 : S_ISBLK(st.st_mode) ? "a block device"
                                       : "a socket") +
                ")" + (f.kind == Kind::Movie ? ", and a movie is written to a regular file only" : "") +
                "; it is left as it is");
  }
  return 0;
}

namespace {

bool WriteAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    at += size_t(n);
  }
  return true;
}

// Into a FIFO or a character device, as the shell's '>' writes: nothing is replaced.
// A FIFO nobody reads is refused at once rather than waited on.
bool WriteInto(const std::string& path, const std::string& bytes, std::string* error) {
  const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return *error = app_messages::System(errno), false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
  if (!ok) errno = EINVAL;
  if (ok) ok = fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0;
  ok = ok && WriteAll(fd, bytes);
  const int saved = errno;
  close(fd);
  if (!ok) *error = app_messages::System(saved);
  return ok;
}

}  // namespace

bool WriteWhole(const std::string& given, const std::string& bytes, bool replace, std::string* error) {
  const std::string path = Resolve(given);
  struct stat old;
  const bool exists = stat(path.c_str(), &old) == 0;
  if (exists && !S_ISREG(old.st_mode)) {
    if (S_ISFIFO(old.st_mode) || S_ISCHR(old.st_mode)) return WriteInto(path, bytes, error);
    *error = S_ISDIR(old.st_mode) ? "it is a folder" : "it is not a regular file, and is left as it is";
    return false;
  }
  if (exists && !replace) return *error = "it exists; -y (--overwrite) replaces it", false;
  const std::string dir = DirOf(path);
  std::string name = BaseOf(path);
  // The temporary name stays within the file system's limit whatever the name's length.
  if (name.size() > 200) name.resize(200);
  std::string tmp = dir + "/." + name + ".XXXXXX";
  const int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return *error = app_messages::System(errno), false;
  // A file replaced keeps its mode and, where this process may give it, its owner; a
  // new one gets what any new file would (mkostemp makes it 0600).
  bool ok;
  if (exists) {
    ok = fchmod(fd, old.st_mode & 07777) == 0;
    if (ok && (old.st_uid != geteuid() || old.st_gid != getegid())) (void)!fchown(fd, old.st_uid, old.st_gid);
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    ok = fchmod(fd, 0666 & ~mask) == 0;
  }
  ok = ok && WriteAll(fd, bytes);
  ok = ok && fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) ok = false, saved = errno;
  if (ok) {
    int r = replace ? rename(tmp.c_str(), path.c_str())
                    : renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    // Some file systems (9p, older NFS) cannot rename without replacing: a hard link
    // refuses an existing name as well.
    if (r != 0 && !replace && errno == EINVAL && (r = link(tmp.c_str(), path.c_str())) == 0) unlink(tmp.c_str());
    if (r != 0) ok = false, saved = errno;
  }
  if (ok) {
    // The new name is on disk too once the folder is.
    const int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) fsync(d), close(d);
  }
  if (!ok) {
    unlink(tmp.c_str());
    *error = saved == EEXIST ? "it exists; -y (--overwrite) replaces it" : app_messages::System(saved);
  }
  return ok;
}

}  // namespace capture_files
