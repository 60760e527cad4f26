#pragma once

// A small in-memory model of a folder tree that replays a recorded trace and
// builds every state a crash after any call may leave on disk, by the
// persistence rules below.

#include "call_recorder.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace kelmor::testing {

/// A file, folder or symbolic link: an inode, so two names may share one.
struct Node {
    enum class Kind { File, Folder, Link } kind = Kind::File;
    std::string bytes;  // a file's contents, a link's target
    mode_t mode = 0644; // permission bits
    uid_t uid = 0;
    gid_t gid = 0;
    std::map<std::string, std::string> xattrs; // extended attributes, ACLs among them
    std::map<std::string, int> entries;        // a folder's names
};

/// Every node, the root folder first; a node no name reaches is an orphan.
using Tree = std::vector<Node>;

/// One change a call made, waiting to become durable.
struct Change {
    enum class Op {
        Link,
        Rename,
        Unlink,
        Write,
        Truncate,
        Mode,
        Owner,
        Xattr,
        XattrRemoved
    } op = Op::Link;
    std::string name, name2; // Link, Unlink: name; Rename: name to name2; Xattr*: name
    int node = -1;           // the node the name names
    off_t offset = 0;        // where a write begins; a truncate's new size
    std::string bytes;       // a write's bytes; an attribute's value
    mode_t mode = 0;         // Mode; Xattr: the mode after it (an ACL sets group bits)
    uid_t uid = 0;
    gid_t gid = 0;
};

/// The changes one kind of sync makes durable.
enum class Kind { Entries, Data, Attributes };

/// What a crash may leave of the changes of one kind still waiting on one node.
enum class Leaves {
    AnySubset, // each may or may not have happened
    Pages,     // per 4 KiB page, as the table below says
    Prefix,    // the first few, in order
};

/// What makes a kind of change durable.
enum class SyncedBy {
    FolderFsync,         // an fsync of the folder the names are in
    FileFsyncOrDatasync, // an fsync or an fdatasync of the file
    FileFsync,           // an fsync of the file, not an fdatasync
};

struct PersistenceRule {
    Kind kind;
    const char* changes;
    SyncedBy syncedBy;
    Leaves mayLeave;
    bool lostOnFailedSync; // a failed sync drops them: they never reach the disk
};

/// The persistence rules, the only place the model takes them from:
///
///   changes                      | durable after       | until then a crash leaves
///   -----------------------------+---------------------+------------------------------------
///   a name created (file or      | fsync of its folder | each one kept or lost on its own
///   folder), renamed, unlinked   |                     |
///   a write, a truncation        | fsync or fdatasync  | per 4 KiB page, any subset in any
///                                | of the file         | order: a page holds its old bytes
///                                |                     | (zeros where the file had none) or
///                                |                     | its new ones; the size is the old or
///                                |                     | the new one, apart from the data; a
///                                |                     | truncation is in place before any
///                                |                     | page of a write after it is; a
///                                |                     | failed fsync drops the pages for good
///   a mode, owner or attribute   | fsync of the file   | the first few, in order (an
///   (ACL) change                 | (not fdatasync)     | fdatasync leaves them waiting)
///   the tree before the save     | its own last sync   | what the test says was never synced
///                                |                     | is waiting, as made by the save
///
/// A sync makes every earlier change of its kinds on its node durable, so
/// nothing is reordered across it; changes on different nodes are independent.
inline constexpr PersistenceRule PersistenceTable[] = {
    {Kind::Entries, "a name created (file or folder), renamed or unlinked", SyncedBy::FolderFsync,
     Leaves::AnySubset, false},
    {Kind::Data, "a write, a truncation", SyncedBy::FileFsyncOrDatasync, Leaves::Pages, true},
    {Kind::Attributes, "a mode, owner or extended attribute change", SyncedBy::FileFsync,
     Leaves::Prefix, false},
};

/// The page the data rule works in.
inline constexpr std::size_t PageSize = 4096;

/// How far the states are enumerated.
struct Bounds {
    std::size_t pageSubsets = 64; // subsets of a file's waiting pages; a sample beyond
    std::size_t perPoint = 400;   // states per crash point; more are sampled
    std::uint32_t seed = 13;
};

/// One state a crash may leave, and in words what of the waiting changes
/// it kept.
struct CrashState {
    Tree tree;
    std::string what;
};

class CrashModel {
  public:
    /// Takes root's tree as durable, except the names in unsynced (relative
    /// to root), which wait as if just made: their names and files' data;
    /// paths in the trace are relative to root (the working directory during
    /// the recording) or absolute under it.
    explicit CrashModel(const std::filesystem::path& root,
                        const std::vector<std::string>& unsynced = {});

    /// Applies one recorded call; returns whether it changed anything on disk
    /// or made anything durable. Throws std::logic_error on a call the model
    /// does not know how to apply.
    bool replay(const Step& step);

    /// Every state a crash now may leave (within bounds).
    std::vector<CrashState> crashStates(const Bounds& bounds, std::mt19937& rng) const;

    /// The tree as the running process sees it.
    const Tree& live() const { return live_; }

  private:
    struct Located {
        int folder = -1;
        std::string name;
        int node = -1; // -1: no such name
    };
    struct Option {
        std::string what;
        std::vector<Change> changes;
        bool setsBytes = false; // the file's contents are bytes (the data rule)
        std::string bytes;
    };
    struct Dimension {
        int node;
        Kind kind;
        std::vector<Option> options;
    };

    Located locate(int dirFd, const std::string& path, bool followLast) const;
    Located locateIn(int folder, const std::string& path, bool followLast) const;
    int nodeOfFd(int fd) const;
    int create(const Located& at, Node::Kind kind, mode_t mode);
    void record(int node, Kind kind, Change change);
    bool sync(int node, bool dataOnly);
    std::vector<Option> optionsFor(int node, Kind kind, const std::vector<Change>& waiting,
                                   const Bounds& bounds, std::mt19937& rng) const;
    static std::vector<Option> subsetOptions(const std::vector<Change>& waiting);
    static std::vector<Option> prefixOptions(const std::vector<Change>& waiting);
    static std::vector<Option> pageOptions(const Node& durable, const std::vector<Change>& waiting,
                                           const Bounds& bounds, std::mt19937& rng);
    std::string label(int node) const;

    std::string root_;
    Tree durable_, live_;
    std::map<std::pair<int, Kind>, std::vector<Change>> waiting_;
    std::map<int, int> fds_;
    std::map<int, std::string> labels_;
};

/// Writes tree into the empty folder dir: files with their modes, folders,
/// links, names sharing a node as hard links.
void layOut(const Tree& tree, const std::filesystem::path& dir);

/// Every name the root reaches, with what it holds, as one comparable text.
std::string signature(const Tree& tree);

/// The node path names in tree (following links), or -1.
int find(const Tree& tree, const std::string& path);

/// The names in tree's root folder and below, as relative paths.
std::vector<std::string> namesIn(const Tree& tree);

} // namespace kelmor::testing
