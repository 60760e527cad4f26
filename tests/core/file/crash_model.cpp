/*
 * Works out which folder trees a crash could leave on disk after a recorded run of file system
 * calls. CrashModel scans a real folder into two copies of one numbered node list: live_, what
 * running programs see, and durable_, what has surely reached the disk. replay takes one step at a
 * time, applies its change to live_ and queues it under its node and kind, until a sync moves the
 * queue into durable_. crashStates then starts from durable_ and combines the ways in which each
 * remaining queue may have landed in part. The free functions write such a tree to a real folder,
 * turn it into comparable text and look up names in it.
 */
#include "crash_model.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace kelmor::testing {
namespace fs = std::filesystem;

namespace {

// sync walks the same table, so a kind without a row would never become durable, and crashStates
// would throw here as soon as a change of that kind waited.
const PersistenceRule& ruleFor(Kind kind) {
    for (const auto& rule : PersistenceTable)
        if (rule.kind == kind) return rule;
    throw std::logic_error("no persistence rule");
}

Change entryChange(Change::Op op, std::string name, std::string name2, int node) {
    Change c;
    c.op = op;
    c.name = std::move(name);
    c.name2 = std::move(name2);
    c.node = node;
    return c;
}

Change dataChange(Change::Op op, off_t offset, std::string bytes = {}) {
    Change c;
    c.op = op;
    c.offset = offset;
    c.bytes = std::move(bytes);
    return c;
}

// Performs one change on one node. It serves live_, durable_ and trial trees alike, so it must
// cope with a tree in which earlier changes of the same queue are absent: subsetOptions leaves
// some out on purpose.
void apply(Tree& tree, int node, const Change& c) {
    Node& n = tree[static_cast<std::size_t>(node)];
    switch (c.op) {
    case Change::Op::Link:
        n.entries[c.name] = c.node;
        break;
    case Change::Op::Rename: {
        // The change is on the node, so it also applies when the name it came
        // from never reached the disk.
        const auto from = n.entries.find(c.name);
        n.entries[c.name2] = c.node;
        // The old name goes only while it still points to the renamed node, since another node may
        // hold it in this tree. When both names are equal nothing is erased, or the entry just set
        // would vanish.
        if (c.name != c.name2 && from != n.entries.end() && from->second == c.node)
            n.entries.erase(from);
        break;
    }
    case Change::Op::Unlink: {
        const auto it = n.entries.find(c.name);
        // The node is compared because the name may stand for another file here. Say a is node 3
        // on disk, and a rename of node 5 to a and an unlink of a both wait: if only the unlink
        // lands, a still means node 3 and must stay.
        if (it != n.entries.end() && it->second == c.node) n.entries.erase(it);
        break;
    }
    case Change::Op::Write: {
        const auto end = static_cast<std::size_t>(c.offset) + c.bytes.size();
        // A write past the end fills the gap with zeros, as in a real file: 3 bytes at offset 10
        // of a 4-byte file give end = 13, and bytes 4 to 9 read as zero. A write inside the file
        // never shortens it.
        if (n.bytes.size() < end) n.bytes.resize(end, '\0');
        n.bytes.replace(static_cast<std::size_t>(c.offset), c.bytes.size(), c.bytes);
        break;
    }
    case Change::Op::Truncate:
        n.bytes.resize(static_cast<std::size_t>(c.offset), '\0');
        break;
    case Change::Op::Mode:
        n.mode = c.mode;
        break;
    case Change::Op::Owner:
        n.uid = c.uid;
        n.gid = c.gid;
        break;
    case Change::Op::Xattr:
        n.xattrs[c.name] = c.bytes;
        // The mode travels with the attribute because setting an ACL can change the permission
        // bits too. As one change, the two can't be separated by a crash.
        n.mode = c.mode;
        break;
    case Change::Op::XattrRemoved:
        n.xattrs.erase(c.name);
        break;
    }
}

std::string describe(const Change& c) {
    switch (c.op) {
    case Change::Op::Link:
        return "create " + c.name;
    case Change::Op::Rename:
        return "rename " + c.name + " to " + c.name2;
    case Change::Op::Unlink:
        return "unlink " + c.name;
    // Only subsetOptions asks for this text, and it handles name changes alone. Data and attribute
    // options are worded where they are built.
    default:
        return "?";
    }
}

// umask can only be read by setting it, so the mask is put back at once. It belongs to the whole
// process: a file made by another thread between the two calls would get a mask of 0.
mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// Empty parts and "." are dropped but ".." is kept, so "a//b/./.." gives a, b and "..". When no
// slash is left, the end of the path stands in for it and at moves one past the size, which ends
// the loop.
std::vector<std::string> split(const std::string& path) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto slash = std::min(path.find('/', at), path.size());
        std::string name = path.substr(at, slash - at);
        if (!name.empty() && name != ".") out.push_back(std::move(name));
        at = slash + 1;
    }
    return out;
}

// The extended attributes of the file at path, by name.
std::map<std::string, std::string> xattrsOf(const char* path) {
    std::map<std::string, std::string> out;
    char names[4096];
    const ssize_t n = ::llistxattr(path, names, sizeof names);
    for (const char* name = names; n > 0 && name < names + n; name += std::strlen(name) + 1) {
        char value[4096];
        const ssize_t v = ::lgetxattr(path, name, value, sizeof value);
        if (v >= 0) out[name] = std::string(value, static_cast<std::size_t>(v));
    }
    return out;
}

} // namespace

// Takes the state on disk as the starting point, with root as node 0. A node's number is its index
// in durable_ and in live_, so the two lists must grow together and nodes are never removed, even
// when their last name goes.
CrashModel::CrashModel(const fs::path& root, const std::vector<std::string>& unsynced)
    : root_(root.string()) {
    std::map<std::pair<dev_t, ino_t>, int> seen;
    auto scan = [&](auto& self, const fs::path& dir, int folder) -> void {
        for (const auto& e : fs::directory_iterator(dir)) {
            struct stat st {};
            if (::lstat(e.path().c_str(), &st) != 0) throw std::runtime_error("lstat");
            const auto key = std::make_pair(st.st_dev, st.st_ino);
            int id;
            // A file with several names is met once per name. Device and inode show that it is the
            // same one, so the later names share its node and a write through one is seen through
            // all.
            if (const auto it = seen.find(key); it != seen.end()) {
                id = it->second;
            } else {
                id = static_cast<int>(durable_.size());
                seen[key] = id;
                Node n;
                n.mode = st.st_mode & 07777;
                n.uid = st.st_uid;
                n.gid = st.st_gid;
                if (!S_ISLNK(st.st_mode)) n.xattrs = xattrsOf(e.path().c_str());
                const std::string rel = fs::relative(e.path(), root).string();
                labels_[id] = rel;
                if (S_ISLNK(st.st_mode)) {
                    n.kind = Node::Kind::Link;
                    n.bytes = fs::read_symlink(e.path()).string();
                } else if (S_ISDIR(st.st_mode)) {
                    n.kind = Node::Kind::Folder;
                } else {
                    n.bytes = slurp(e.path().c_str());
                }
                // The node is stored before the scan goes into it, so that id is a valid index
                // when its children add their entries. It is indexed again below because the scan
                // inside may have made the vector move its elements.
                durable_.push_back(std::move(n));
                if (S_ISDIR(st.st_mode)) self(self, e.path(), id);
            }
            durable_[static_cast<std::size_t>(folder)].entries[e.path().filename().string()] = id;
        }
    };
    durable_.push_back(Node{Node::Kind::Folder, "", 0755, ::geteuid(), ::getegid(), {}, {}});
    labels_[0] = ".";
    scan(scan, root, 0);
    // live_ is copied before the unsynced paths are taken out of durable_, so programs still see
    // those files in full while the disk may lack them.
    live_ = durable_;
    // Never synced: the name waits in its folder, a file's bytes in the file.
    for (const auto& path : unsynced) {
        const Located at = locateIn(0, path, false);
        if (at.node < 0) throw std::logic_error("no " + path + " to leave unsynced");
        durable_[static_cast<std::size_t>(at.folder)].entries.erase(at.name);
        waiting_[{at.folder, Kind::Entries}].push_back(
            entryChange(Change::Op::Link, at.name, "", at.node));
        Node& n = durable_[static_cast<std::size_t>(at.node)];
        if (n.kind == Node::Kind::File && !n.bytes.empty()) {
            // The queued write takes a copy of the bytes, so it must come before the clear. A
            // crash can then leave the name with an empty file, or the bytes with no name leading
            // to them.
            waiting_[{at.node, Kind::Data}].push_back(dataChange(Change::Op::Write, 0, n.bytes));
            n.bytes.clear();
        }
    }
}

// A path relative to the current folder is resolved from node 0, the root of the test folder;
// other relative paths start at the folder behind the descriptor.
CrashModel::Located CrashModel::locate(int dirFd, const std::string& path, bool followLast) const {
    return locateIn(dirFd == AT_FDCWD ? 0 : nodeOfFd(dirFd), path, followLast);
}

// Walks the live tree and returns the folder holding the last name, that name, and its node. A
// missing last name gives node -1 with a valid folder, which is what create needs, while a missing
// folder on the way throws. A path without names, such as ".", gives the starting node and no
// folder.
CrashModel::Located CrashModel::locateIn(int at, const std::string& path, bool followLast) const {
    std::string rel = path;
    if (!rel.empty() && rel.front() == '/') {
        // The slash in the comparison keeps out neighbours that share the prefix: with a root of
        // /tmp/t, the path /tmp/t/a becomes /a, but /tmp/t2/a is refused.
        if (rel != root_ && rel.rfind(root_ + "/", 0) != 0)
            throw std::logic_error("a path outside the test folder: " + path);
        rel = rel.substr(root_.size());
        at = 0;
    }
    // Nodes don't know their parents, so the folders walked are kept as a stack and ".." pops it.
    // It can go no higher than the folder where the walk began.
    std::vector<int> folders = {at};
    const auto names = split(rel);
    if (names.empty()) return {-1, ".", at};
    for (std::size_t i = 0; i < names.size(); ++i) {
        const bool last = i + 1 == names.size();
        if (names[i] == "..") {
            if (folders.size() == 1)
                throw std::logic_error("a path above the test folder: " + path);
            folders.pop_back();
            if (last) return {-1, "..", folders.back()};
            continue;
        }
        const Node& dir = live_[static_cast<std::size_t>(folders.back())];
        const auto it = dir.entries.find(names[i]);
        int node = it == dir.entries.end() ? -1 : it->second;
        if (node >= 0 && live_[static_cast<std::size_t>(node)].kind == Node::Kind::Link &&
            (!last || followLast)) {
            const std::string& to = live_[static_cast<std::size_t>(node)].bytes;
            // A link's target is resolved from the folder that holds the link, not from where the
            // walk began. Only the node is taken over; for a last name, the folder and name
            // returned stay those of the link.
            node = locateIn(folders.back(), to, true).node;
        }
        if (last) return {folders.back(), names[i], node};
        if (node < 0 || live_[static_cast<std::size_t>(node)].kind != Node::Kind::Folder)
            throw std::logic_error("no such folder on the way to " + path);
        folders.push_back(node);
    }
    throw std::logic_error("unreachable");
}

int CrashModel::nodeOfFd(int fd) const {
    if (const auto it = fds_.find(fd); it != fds_.end()) return it->second;
    throw std::logic_error("an unknown descriptor " + std::to_string(fd));
}

// Labels are set when a node is first seen or created and are not changed by a rename, so messages
// keep naming a file by its first path.
std::string CrashModel::label(int node) const {
    const auto it = labels_.find(node);
    return it == labels_.end() ? "node " + std::to_string(node) : it->second;
}

// The live tree must change first, because the queue then takes over the change by move. The queue
// keeps the order of the calls, on which sync and the options rely.
void CrashModel::record(int node, Kind kind, Change change) {
    apply(live_, node, change);
    waiting_[{node, kind}].push_back(std::move(change));
}

// Makes the waiting changes of one node durable, in the order they were made, and tells whether
// there were any. Which kinds a sync covers comes from the table: with dataOnly set, changes that
// need a full fsync go on waiting. Syncing a file doesn't touch its name, which waits in the queue
// of its folder.
bool CrashModel::sync(int node, bool dataOnly) {
    const bool folder = live_[static_cast<std::size_t>(node)].kind == Node::Kind::Folder;
    bool any = false;
    for (const auto& rule : PersistenceTable) {
        const bool syncs = folder ? rule.syncedBy == SyncedBy::FolderFsync
                                  : rule.syncedBy == SyncedBy::FileFsyncOrDatasync ||
                                        (rule.syncedBy == SyncedBy::FileFsync && !dataOnly);
        if (!syncs) continue;
        const auto it = waiting_.find({node, rule.kind});
        if (it == waiting_.end()) continue;
        for (const auto& c : it->second)
            apply(durable_, node, c);
        waiting_.erase(it);
        any = true;
    }
    return any;
}

int CrashModel::create(const Located& at, Node::Kind kind, mode_t mode) {
    const int node = static_cast<int>(live_.size());
    Node n;
    n.kind = kind;
    // The mask is the one in force during the replay: mode 0666 under a mask of 022 gives 0644.
    n.mode = mode & ~currentUmask() & 07777;
    n.uid = ::geteuid();
    n.gid = ::getegid();
    // Empty until its data is durable; no name reaches it until its entry is.
    durable_.push_back(n);
    live_.push_back(n);
    labels_[node] = (at.folder == 0 ? "" : label(at.folder) + "/") + at.name;
    record(at.folder, Kind::Entries, entryChange(Change::Op::Link, at.name, "", node));
    return node;
}

// Carries one recorded call over to the model. True means that the files, or what a crash could
// leave of them, may have changed; opening an existing file without truncating it or closing one
// only updates the descriptors and gives false. A call that the model doesn't know throws instead
// of being passed over.
bool CrashModel::replay(const Step& s) {
    // This must come before the general test for failed calls, since a failed fsync does have an
    // effect. The live tree keeps the new bytes, yet with their changes gone from the queue, a
    // later fsync that succeeds doesn't make them durable.
    if (s.result < 0 && s.call == sys::Call::Fsync) {
        // The kernel marks the pages it could not write clean: they are lost.
        bool any = false;
        for (const auto& rule : PersistenceTable)
            if (rule.lostOnFailedSync) any |= waiting_.erase({nodeOfFd(s.fd), rule.kind}) > 0;
        return any;
    }
    if (s.result < 0) return false; // a failed call changes nothing
    switch (s.call) {
    case sys::Call::Open: {
        const Located at = locate(s.dirFd, s.path, (s.flags & O_NOFOLLOW) == 0);
        int node = at.node;
        bool changed = false;
        if (node < 0) {
            if ((s.flags & O_CREAT) == 0) throw std::logic_error("opened a missing " + s.path);
            node = create(at, Node::Kind::File, s.mode);
            changed = true;
        } else if ((s.flags & O_TRUNC) != 0 &&
                   live_[static_cast<std::size_t>(node)].kind == Node::Kind::File) {
            record(node, Kind::Data, dataChange(Change::Op::Truncate, 0));
            changed = true;
        }
        // Descriptors lead to nodes, not paths, so a file renamed while open is still found. The
        // kernel hands out closed numbers again, and the assignment then replaces the old meaning.
        fds_[static_cast<int>(s.result)] = node;
        return changed;
    }
    case sys::Call::Write: {
        if (s.offset < 0) throw std::logic_error("a write at no known offset");
        if (s.bytes.empty()) return false;
        const int node = nodeOfFd(s.fd);
        record(node, Kind::Data, dataChange(Change::Op::Write, s.offset, s.bytes));
        return true;
    }
    case sys::Call::Fsync:
        return sync(nodeOfFd(s.fd), s.dataOnly);
    case sys::Call::DirSync:
        return sync(nodeOfFd(s.fd), false);
    case sys::Call::Truncate: {
        const int node = nodeOfFd(s.fd);
        record(node, Kind::Data, dataChange(Change::Op::Truncate, s.offset));
        return true;
    }
    case sys::Call::MakeDir: {
        create(locate(s.dirFd, s.path, false), Node::Kind::Folder, s.mode);
        return true;
    }
    case sys::Call::Close:
        fds_.erase(s.fd);
        return false;
    case sys::Call::Rename: {
        const Located from = locate(s.dirFd, s.path, false);
        const Located to = locate(s.dirFd2, s.path2, false);
        // A rename is queued as one change on one folder, which makes it land as a whole or not at
        // all. Two folders have separate queues, so such a move can't be expressed.
        if (from.folder != to.folder) throw std::logic_error("a rename across folders");
        record(from.folder, Kind::Entries,
               entryChange(Change::Op::Rename, from.name, to.name, from.node));
        return true;
    }
    case sys::Call::Unlink: {
        const Located at = locate(s.dirFd, s.path, false);
        record(at.folder, Kind::Entries, entryChange(Change::Op::Unlink, at.name, "", at.node));
        return true;
    }
    case sys::Call::Chmod: {
        const int node = nodeOfFd(s.fd);
        Change c;
        c.op = Change::Op::Mode;
        c.mode = s.mode & 07777;
        record(node, Kind::Attributes, c);
        return true;
    }
    case sys::Call::Chown: {
        Change c;
        c.op = Change::Op::Owner;
        c.uid = s.uid;
        c.gid = s.gid;
        record(nodeOfFd(s.fd), Kind::Attributes, c);
        return true;
    }
    case sys::Call::SetXattr: {
        Change c;
        c.op = Change::Op::Xattr;
        c.name = s.path;
        c.bytes = s.bytes;
        c.mode = s.modeAfter;
        record(nodeOfFd(s.fd), Kind::Attributes, c);
        return true;
    }
    case sys::Call::RemoveXattr: {
        if (s.result != 0) return false;
        Change c;
        c.op = Change::Op::XattrRemoved;
        c.name = s.path;
        record(nodeOfFd(s.fd), Kind::Attributes, c);
        return true;
    }
    case sys::Call::Read:
    case sys::Call::Stat:
    case sys::Call::Lock:
    case sys::Call::RecordLock:
    case sys::Call::Access:
    case sys::Call::ReadLink:
    case sys::Call::Seek:
    case sys::Call::ListDir:
    case sys::Call::ListXattr:
    case sys::Call::GetXattr:
    case sys::Call::Umask:
    case sys::Call::StatFs:
        return false;
    }
    throw std::logic_error("the model cannot replay " + describe(s));
}

std::vector<CrashModel::Option> CrashModel::optionsFor(int node, Kind kind,
                                                       const std::vector<Change>& waiting,
                                                       const Bounds& bounds,
                                                       std::mt19937& rng) const {
    // Page options need the durable bytes as the base to mix new pages into; the other two kinds
    // follow from the waiting changes alone.
    switch (ruleFor(kind).mayLeave) {
    case Leaves::AnySubset:
        return subsetOptions(waiting);
    case Leaves::Prefix:
        return prefixOptions(waiting);
    case Leaves::Pages:
        return pageOptions(durable_[static_cast<std::size_t>(node)], waiting, bounds, rng);
    }
    throw std::logic_error("unknown rule");
}

// Each bit of mask stands for one waiting change. With two changes, masks 0 to 3 give neither, the
// first, the second and both. Chosen changes keep their order, the first option is nothing and the
// last is everything, as crashStates expects. The limit holds the count to 1024.
std::vector<CrashModel::Option> CrashModel::subsetOptions(const std::vector<Change>& waiting) {
    const std::size_t n = waiting.size();
    if (n > 10) throw std::logic_error("more than 10 names changed before a folder sync");
    std::vector<Option> out;
    for (std::uint32_t mask = 0; mask < (1u << n); ++mask) {
        Option o;
        for (std::size_t i = 0; i < n; ++i) {
            if ((mask & (1u << i)) == 0) continue;
            o.changes.push_back(waiting[i]);
            o.what += (o.what.empty() ? "" : ", ") + describe(waiting[i]);
        }
        o.what = o.what.empty() ? "no name change" : "only " + o.what;
        if (mask + 1 == (1u << n)) o.what = "every name change";
        out.push_back(std::move(o));
    }
    return out;
}

// Attribute changes land in order, so a later one implies the earlier ones: three waiting changes
// give four options, from none to all three.
std::vector<CrashModel::Option> CrashModel::prefixOptions(const std::vector<Change>& waiting) {
    std::vector<Option> out;
    for (std::size_t j = 0; j <= waiting.size(); ++j)
        out.push_back(
            {std::to_string(j) + " of " + std::to_string(waiting.size()) + " attribute changes",
             {waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(j)},
             false,
             {}});
    return out;
}

// Builds the contents a file may have after a crash. Take "old!" on disk, then a write of "ab" at
// 0, a truncation to 0 and a write of "xyz" at 0. With no truncation in place the result is "old!"
// or "abd!"; with it in place, the file is empty, three zeros or "xyz". That makes five options,
// the last being the complete new file.
std::vector<CrashModel::Option> CrashModel::pageOptions(const Node& durable,
                                                        const std::vector<Change>& waiting,
                                                        const Bounds& bounds, std::mt19937& rng) {
    std::vector<std::size_t> truncations;
    for (std::size_t i = 0; i < waiting.size(); ++i)
        if (waiting[i].op == Change::Op::Truncate) truncations.push_back(i);

    std::vector<Option> out;
    std::set<std::string> results; // options that leave the same bytes are one
    std::string everything = durable.bytes;
    for (const auto& c : waiting) {
        // A tree of a single node lets apply do the work. In the end, everything holds the bytes
        // with all waiting changes made.
        Tree probe = {Node{}};
        probe[0].bytes = std::move(everything);
        apply(probe, 0, c);
        everything = std::move(probe[0].bytes);
    }
    // k truncations in place: the writes before the next one may have
    // reached the disk page by page, none after it.
    for (std::size_t k = 0; k <= truncations.size(); ++k) {
        const std::size_t end = k < truncations.size() ? truncations[k] : waiting.size();
        // Node 0 becomes the old side, with just the first k truncations made; node 1 becomes the
        // new side, with all changes before the next truncation. Pages are then picked from one or
        // the other.
        Tree probe = {durable, durable};
        for (std::size_t t = 0; t < k; ++t)
            apply(probe, 0, waiting[truncations[t]]);
        for (std::size_t i = 0; i < end; ++i)
            apply(probe, 1, waiting[i]);
        const std::string& before = probe[0].bytes;
        const std::string& after = probe[1].bytes;
        std::set<std::size_t> touched;
        for (std::size_t i = 0; i < end; ++i) {
            const Change& c = waiting[i];
            // An empty write touches no page, and its size minus one would wrap around in the page
            // sum below. With pages of 4096 bytes, 10 bytes at offset 4091 touch pages 0 and 1, as
            // the last byte is at 4100.
            if (c.op != Change::Op::Write || c.bytes.empty()) continue;
            for (auto p = static_cast<std::size_t>(c.offset) / PageSize;
                 p <= (static_cast<std::size_t>(c.offset) + c.bytes.size() - 1) / PageSize; ++p)
                touched.insert(p);
        }
        const std::vector<std::size_t> pages(touched.begin(), touched.end());
        // Which of them hold their new bytes: every subset, or the ends and
        // each page alone either way and a seeded sample.
        std::vector<std::vector<bool>> subsets;
        // The test for 20 pages comes first so that the shift can't exceed the width of the type.
        if (pages.size() < 20 && (std::size_t{1} << pages.size()) <= bounds.pageSubsets) {
            for (std::size_t mask = 0; mask < (std::size_t{1} << pages.size()); ++mask) {
                std::vector<bool> s(pages.size());
                for (std::size_t i = 0; i < pages.size(); ++i)
                    s[i] = (mask >> i) & 1;
                subsets.push_back(std::move(s));
            }
        } else {
            subsets.emplace_back(pages.size(), false);
            for (std::size_t i = 0; i < pages.size(); ++i) {
                std::vector<bool> one(pages.size(), false), allBut(pages.size(), true);
                one[i] = true;
                allBut[i] = false;
                subsets.push_back(one);
                subsets.push_back(allBut);
            }
            std::bernoulli_distribution coin;
            // One place is left for the full subset added after the loop. With a bound of 64 and
            // 10 pages, 21 subsets are fixed, 42 are drawn and the last makes 64. With 40 pages
            // the fixed ones alone come to 82, so none are drawn and the bound is exceeded.
            while (subsets.size() + 1 < bounds.pageSubsets) {
                std::vector<bool> s(pages.size());
                for (std::size_t i = 0; i < pages.size(); ++i)
                    s[i] = coin(rng);
                subsets.push_back(std::move(s));
            }
            subsets.emplace_back(pages.size(), true);
        }
        // Both sides are padded with zeros to the longer length, so that a page can be copied even
        // where one side is shorter.
        const std::size_t span = std::max(before.size(), after.size());
        std::string oldBytes = before, newBytes = after;
        oldBytes.resize(span, '\0');
        newBytes.resize(span, '\0');
        for (const auto& subset : subsets) {
            std::string bytes = oldBytes;
            std::size_t kept = 0;
            for (std::size_t i = 0; i < pages.size(); ++i) {
                if (!subset[i]) continue;
                ++kept;
                const std::size_t from = pages[i] * PageSize;
                // A page written before a truncation may lie beyond both sizes, and replace would
                // throw on a start past the end.
                if (from < span)
                    bytes.replace(from, std::min(PageSize, span - from), newBytes, from,
                                  std::min(PageSize, span - from));
            }
            // The size may reach the disk without the pages, or the pages without the size, so
            // each mix is tried with both. Equal sizes give the same bytes twice, and results
            // drops the second.
            for (const std::size_t size : {before.size(), after.size()}) {
                Option o;
                o.what = std::to_string(k) + " of " + std::to_string(truncations.size()) +
                         " truncations, " + std::to_string(kept) + " of " +
                         std::to_string(pages.size()) + " pages new, size " + std::to_string(size);
                o.setsBytes = true;
                o.bytes = bytes.substr(0, size);
                o.bytes.resize(size, '\0');
                if (results.insert(o.bytes).second) out.push_back(std::move(o));
            }
        }
    }
    // Everything kept last, nothing kept first, as the sampling takes them.
    const auto all = std::find_if(out.begin(), out.end(),
                                  [&](const Option& o) { return o.bytes == everything; });
    if (all == out.end()) throw std::logic_error("the pages never give the whole new file");
    // crashStates takes the last index of each list to mean everything kept. The rotation moves
    // that option there and leaves the order of the others as it was.
    std::rotate(all, all + 1, out.end());
    return out;
}

// Each queue that still holds changes is one dimension, and a crash state picks one option from
// each, independently of the others. The model itself isn't changed, so this can be asked after
// any step.
std::vector<CrashState> CrashModel::crashStates(const Bounds& bounds, std::mt19937& rng) const {
    std::vector<Dimension> dims;
    for (const auto& [key, changes] : waiting_)
        if (!changes.empty())
            dims.push_back(
                {key.first, key.second, optionsFor(key.first, key.second, changes, bounds, rng)});

    std::size_t total = 1;
    for (const auto& d : dims)
        total = total > bounds.perPoint ? total : total * d.options.size();

    std::vector<std::vector<std::size_t>> choices;
    if (total <= bounds.perPoint) {
        std::vector<std::size_t> c(dims.size(), 0);
        for (;;) {
            choices.push_back(c);
            std::size_t i = 0;
            // Counts like an odometer: a digit that reaches its number of options returns to 0 and
            // carries on to the next. Sizes 2 and 3 give (0,0), (1,0), (0,1), (1,1), (0,2), (1,2).
            // With no dimensions there is one empty choice, the durable tree as it is.
            while (i < dims.size() && ++c[i] == dims[i].options.size())
                c[i++] = 0;
            if (i == dims.size()) break;
        }
    } else {
        // Nothing kept, everything kept, and a seeded sample between.
        choices.emplace_back(dims.size(), 0);
        std::vector<std::size_t> all;
        for (const auto& d : dims)
            all.push_back(d.options.size() - 1);
        choices.push_back(all);
        // Draws are independent, so the same choice can come up more than once.
        while (choices.size() < bounds.perPoint) {
            std::vector<std::size_t> c;
            for (const auto& d : dims)
                c.push_back(
                    std::uniform_int_distribution<std::size_t>(0, d.options.size() - 1)(rng));
            choices.push_back(std::move(c));
        }
    }

    std::vector<CrashState> out;
    out.reserve(choices.size());
    for (const auto& c : choices) {
        CrashState s{durable_, ""};
        for (std::size_t i = 0; i < dims.size(); ++i) {
            const Option& o = dims[i].options[c[i]];
            for (const auto& change : o.changes)
                apply(s.tree, dims[i].node, change);
            // Page options carry the finished bytes in place of changes, so they replace the
            // contents outright.
            if (o.setsBytes) s.tree[static_cast<std::size_t>(dims[i].node)].bytes = o.bytes;
            s.what += (s.what.empty() ? "" : "; ") + label(dims[i].node) + ": " + o.what;
        }
        if (s.what.empty()) s.what = "everything durable";
        out.push_back(std::move(s));
    }
    return out;
}

// Creates the tree inside dir, which must exist and hold none of the names yet: files are opened
// with O_EXCL. A node met a second time becomes a hard link to its first path.
void layOut(const Tree& tree, const fs::path& dir) {
    std::map<int, fs::path> placed;
    auto walk = [&](auto& self, int folder, const fs::path& at) -> void {
        for (const auto& [name, id] : tree[static_cast<std::size_t>(folder)].entries) {
            const fs::path path = at / name;
            const Node& n = tree[static_cast<std::size_t>(id)];
            if (const auto it = placed.find(id); it != placed.end()) {
                fs::create_hard_link(it->second, path);
                continue;
            }
            placed[id] = path;
            switch (n.kind) {
            case Node::Kind::Folder:
                fs::create_directory(path);
                self(self, id, path);
                break;
            case Node::Kind::Link:
                fs::create_symlink(n.bytes, path);
                break;
            case Node::Kind::File: {
                // The file starts as 0600 and gets its real mode through the open descriptor, so a
                // read-only mode doesn't hinder the writing and the umask has no say.
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0) throw std::runtime_error("cannot lay out " + path.string());
                bool ok = ::write(fd, n.bytes.data(), n.bytes.size()) ==
                          static_cast<ssize_t>(n.bytes.size());
                // Owner first (it clears setuid and setgid), the mode last (an
                // ACL's mask follows it).
                if (::geteuid() == 0) ok = ok && ::fchown(fd, n.uid, n.gid) == 0;
                for (const auto& [name, value] : n.xattrs)
                    ok = ok && ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) == 0;
                ok = ok && ::fchmod(fd, n.mode) == 0;
                ::close(fd);
                // Failures are gathered in ok and thrown only here, so that the descriptor is
                // closed first. A short write counts as a failure.
                if (!ok) throw std::runtime_error("cannot lay out " + path.string());
                break;
            }
            }
        }
    };
    walk(walk, 0, dir);
}

// Two trees can be compared by this text. Node numbers are left out, as are nodes that no name
// reaches, and a further name of a file shows as " = " and its first path. Attribute values and
// contents carry their length in front, so spaces or line breaks in them aren't mistaken for the
// layout.
std::string signature(const Tree& tree) {
    std::string out;
    std::map<int, std::string> seen;
    auto walk = [&](auto& self, int folder, const std::string& at) -> void {
        for (const auto& [name, id] : tree[static_cast<std::size_t>(folder)].entries) {
            const std::string path = at + name;
            const Node& n = tree[static_cast<std::size_t>(id)];
            out += path;
            if (const auto it = seen.find(id); it != seen.end()) {
                out += " = " + it->second + '\n';
                continue;
            }
            seen[id] = path;
            out += ' ' + std::to_string(static_cast<int>(n.kind)) + ' ' + std::to_string(n.mode) +
                   ' ' + std::to_string(n.uid) + ':' + std::to_string(n.gid);
            for (const auto& [attr, value] : n.xattrs)
                out += ' ' + attr + '=' + std::to_string(value.size()) + ':' + value;
            out += ' ' + std::to_string(n.bytes.size()) + ':' + n.bytes + '\n';
            if (n.kind == Node::Kind::Folder) self(self, id, path + "/");
        }
    };
    walk(walk, 0, "");
    return out;
}

// Gives the node at path, with links followed also at the end, or -1 if a name is missing. An
// empty path is the root, 0.
int find(const Tree& tree, const std::string& path) {
    int at = 0;
    const auto names = split(path);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& entries = tree[static_cast<std::size_t>(at)].entries;
        const auto it = entries.find(names[i]);
        if (it == entries.end()) return -1;
        int node = it->second;
        if (tree[static_cast<std::size_t>(node)].kind == Node::Kind::Link) {
            const std::string& to = tree[static_cast<std::size_t>(node)].bytes;
            std::string prefix;
            for (std::size_t k = 0; k < i; ++k)
                prefix += names[k] + "/";
            // The search starts again from the root with the names before the link and its target:
            // for a/l/x, where l points to b, it finds a/b and then looks for x there.
            node = find(tree, prefix + to);
            if (node < 0) return -1;
        }
        at = node;
    }
    return at;
}

// Lists a folder ahead of its contents. Links aren't followed, and a file with two names is listed
// under both.
std::vector<std::string> namesIn(const Tree& tree) {
    std::vector<std::string> out;
    auto walk = [&](auto& self, int folder, const std::string& at) -> void {
        for (const auto& [name, id] : tree[static_cast<std::size_t>(folder)].entries) {
            out.push_back(at + name);
            if (tree[static_cast<std::size_t>(id)].kind == Node::Kind::Folder)
                self(self, id, at + name + "/");
        }
    };
    walk(walk, 0, "");
    return out;
}

} // namespace kelmor::testing
