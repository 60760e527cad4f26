/*
 * A recorder hooks itself in as the seam's call observer, turns each reported call into a
 * self-contained Step and appends it to its trace. Since the Steps own their data, a trace can be
 * copied out, replayed or edited after the recorder is gone. Some details are read back from the
 * descriptor inside the observer, while it still shows what that call left. Failure messages turn
 * Steps into text through describe.
 */
#pragma once

// Records every system call the core makes, with its arguments, as one trace.

#include "core/file/sys_calls.h"
#include "fault_support.h"

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <utility>
#include <vector>

namespace kelmor::testing {

/// One recorded call, owning its paths and bytes.
struct Step {
    sys::Call call = sys::Call::Open;
    // AT_FDCWD means path is resolved against the working directory; describe then prints no
    // descriptor.
    int dirFd = AT_FDCWD;
    std::string path;
    int dirFd2 = AT_FDCWD;
    std::string path2;
    int fd = -1;
    long flags = 0;
    mode_t mode = 0;
    off_t offset = -1;
    std::string bytes; // what a write transferred; the value an attribute was set to
    long result = 0;
    int error = 0;
    // Read back after the call, since the seam reports neither: the owner
    // fchown left, and the mode after fsetxattr (an ACL sets its group bits).
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t modeAfter = 0;
    bool dataOnly = false; // an fsync that stands for fdatasync (planted by tests)
};

using Trace = std::vector<Step>;

/// Records while it lives.
class CallRecorder {
  public:
    CallRecorder() {
        sys::setCallObserver([this](const sys::CallRecord& r) {
            Step s;
            s.call = r.call;
            s.dirFd = r.dirFd;
            // A null path becomes an empty string, because std::string must not be built from a
            // null pointer.
            s.path = r.path ? r.path : "";
            s.dirFd2 = r.dirFd2;
            s.path2 = r.path2 ? r.path2 : "";
            s.fd = r.fd;
            s.flags = r.flags;
            s.mode = r.mode;
            s.offset = r.offset;
            // Keeps what was transferred, not what was asked for: a 1000-byte write cut short at
            // 400 records 400 bytes, and a failed one records none.
            if (r.call == sys::Call::Write && r.result > 0)
                s.bytes.assign(static_cast<const char*>(r.data),
                               static_cast<std::size_t>(r.result));
            struct stat st {};
            if ((r.call == sys::Call::Chown || r.call == sys::Call::SetXattr) && r.result == 0 &&
                ::fstat(r.fd, &st) == 0) {
                s.uid = st.st_uid;
                s.gid = st.st_gid;
                // Drops the file type bits, so 0100640 is kept as 0640.
                s.modeAfter = st.st_mode & 07777;
            }
            if (r.call == sys::Call::SetXattr && r.result == 0) {
                char value[4096];
                // For this call path holds the attribute's name. A value over 4096 bytes makes the
                // read fail and leaves bytes empty.
                const ssize_t n = ::fgetxattr(r.fd, r.path, value, sizeof value);
                if (n >= 0) s.bytes.assign(value, static_cast<std::size_t>(n));
            }
            s.result = r.result;
            s.error = r.error;
            trace_.push_back(std::move(s));
        });
    }
    // The observer holds this, so it must go before trace_ does. An earlier observer is not put
    // back.
    ~CallRecorder() { sys::setCallObserver({}); }
    CallRecorder(const CallRecorder&) = delete;
    CallRecorder& operator=(const CallRecorder&) = delete;

    // The reference dies with the recorder; copy the trace to keep it longer.
    const Trace& trace() const { return trace_; }

  private:
    Trace trace_;
};

/// One line per call, as in a system-call trace.
inline std::string describe(const Step& s) {
    std::string out = callName(s.call);
    out += '(';
    if (s.dirFd != AT_FDCWD) out += std::to_string(s.dirFd) + ", ";
    if (!s.path.empty()) out += '"' + s.path + '"';
    if (s.dirFd2 != AT_FDCWD) out += ", " + std::to_string(s.dirFd2);
    if (!s.path2.empty()) out += ", \"" + s.path2 + '"';
    if (s.call == sys::Call::Open) {
        // The access mode is a field, not separate bits: O_RDONLY is 0, so it has to be compared
        // under the mask.
        out += (s.flags & O_ACCMODE) == O_RDONLY   ? ", O_RDONLY"
               : (s.flags & O_ACCMODE) == O_WRONLY ? ", O_WRONLY"
                                                   : ", O_RDWR";
        for (const auto& [flag, name] : {std::pair{O_CREAT, "|O_CREAT"},
                                         {O_EXCL, "|O_EXCL"},
                                         {O_TRUNC, "|O_TRUNC"},
                                         {O_NOFOLLOW, "|O_NOFOLLOW"},
                                         {O_DIRECTORY, "|O_DIRECTORY"},
                                         {O_PATH, "|O_PATH"}})
            if (s.flags & flag) out += name;
    }
    if (s.fd >= 0) out += (s.path.empty() ? "" : ", ") + std::to_string(s.fd);
    if (s.call == sys::Call::Write || (s.call == sys::Call::Read && s.offset >= 0))
        out += ", at " + std::to_string(s.offset);
    if (s.call == sys::Call::Write) out += ", " + std::to_string(s.bytes.size()) + " bytes";
    if (s.call == sys::Call::Truncate || s.call == sys::Call::Seek)
        out += ", " + std::to_string(s.offset);
    if (s.call == sys::Call::Chmod || s.call == sys::Call::MakeDir ||
        (s.call == sys::Call::Open && (s.flags & O_CREAT))) {
        // Room for the largest 32-bit value: 3 characters, 11 octal digits and the NUL make 15.
        char mode[16];
        std::snprintf(mode, sizeof mode, ", 0%o", static_cast<unsigned>(s.mode));
        out += mode;
    }
    out += ") = " + std::to_string(s.result);
    if (s.result < 0) out += " (errno " + std::to_string(s.error) + ")";
    if (s.dataOnly) out += " (as fdatasync)";
    return out;
}

} // namespace kelmor::testing
