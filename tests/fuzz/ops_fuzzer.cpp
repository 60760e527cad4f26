// libFuzzer entry: random file bytes, then random operations on them.

#include "ops_body.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::string workDir;

void removeWorkDir() {
    std::error_code ec;
    if (!workDir.empty()) std::filesystem::remove_all(workDir, ec);
}

} // namespace

// Saves go to a private folder in memory, so a run is not spent in fsync.
// The run script names one (KELMOR_FUZZ_DIR) and removes it afterwards;
// otherwise the fuzzer makes its own and removes it at a normal exit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (const char* given = std::getenv("KELMOR_FUZZ_DIR")) {
        if (::chdir(given) != 0) {
            std::perror(given);
            std::exit(2);
        }
        return 0;
    }
    const bool shm = std::filesystem::is_directory("/dev/shm");
    std::string tmpl =
        shm ? "/dev/shm/kelmor-fuzz-XXXXXX"
            : (std::filesystem::temp_directory_path() / "kelmor-fuzz-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr || ::chdir(tmpl.c_str()) != 0) {
        std::perror("kelmor fuzz directory");
        std::exit(2);
    }
    workDir = tmpl;
    std::atexit(removeWorkDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kelmor::fuzz::runOne(data, size);
    return 0;
}
