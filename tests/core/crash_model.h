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
    std::string bytes;                  // a file's contents, a link's target
    mode_t mode = 0644;                 // permission bits
    std::map<std::string, int> entries; // a folder's names
};

/// Every node, the root folder first; a node no name reaches is an orphan.
using Tree = std::vector<Node>;

/// One change a call made, waiting to become durable.
struct Change {
    enum class Op { Link, Rename, Unlink, Write, Truncate, Mode } op = Op::Link;
    std::string name, name2; // Link, Unlink: name; Rename: name to name2
    int node = -1;           // the node the name names
    off_t offset = 0;        // where a write begins; a truncate's new size
    std::string bytes;       // a write's bytes
    mode_t mode = 0;
};

/// The changes one kind of sync makes durable.
enum class Kind { Entries, Data, Attributes };

/// What a crash may leave of the changes of one kind still waiting on one node.
enum class Leaves {
    AnySubset,       // each may or may not have happened (applied in order)
    PrefixCutOrZero, // the first few, the next cut at any byte; the size may
                     // have grown with zeros where data never arrived
    Prefix,          // the first few
};

struct PersistenceRule {
    Kind kind;
    const char* changes;
    bool syncedByFolderFsync; // else by an fsync of the file itself
    Leaves mayLeave;
};

/// The persistence rules, the only place the model takes them from. A sync
/// makes every earlier change of its kind on its node durable, so nothing is
/// reordered across it; changes on different nodes are independent.
inline constexpr PersistenceRule PersistenceTable[] = {
    {Kind::Entries, "a name created (file or folder), renamed or unlinked", true,
     Leaves::AnySubset},
    {Kind::Data, "a write, a truncation", false, Leaves::PrefixCutOrZero},
    // Owners and extended attributes would go here too; the load sees neither.
    {Kind::Attributes, "a mode change", false, Leaves::Prefix},
};

/// How far the states are enumerated.
struct Bounds {
    int sampledCuts = 2;         // cuts inside a write besides its first, middle and
                                 // last byte; all of them once this reaches its size
    std::size_t perPoint = 2000; // states per crash point; more are sampled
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
    /// Takes root's tree as durable; paths in the trace are relative to root
    /// (the working directory during the recording) or absolute under it.
    explicit CrashModel(const std::filesystem::path& root);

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
        off_t zeroTo = -1; // the file's size grown with zeros to this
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
    bool sync(int node);
    std::vector<Option> optionsFor(int node, Kind kind, const std::vector<Change>& waiting,
                                   const Bounds& bounds, std::mt19937& rng) const;
    static std::vector<Option> subsetOptions(const std::vector<Change>& waiting);
    static std::vector<Option> prefixOptions(const std::vector<Change>& waiting);
    static std::vector<Option> dataOptions(const Node& durable, const std::vector<Change>& waiting,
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
