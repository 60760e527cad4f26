// The fuzz target's body in the usual build: every input of the checked-in
// corpus, then a fixed batch of inputs made by a seeded generator.

#include "ops_body.h"

#include "../core/reference.h"
#include "../core/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>
#include <vector>

namespace kelmor::fuzz {
namespace {

class FuzzReplay : public kelmor::testing::InMemoryDir {
  protected:
    void SetUp() override {
        throwOnMismatch(true);
        InMemoryDir::SetUp();
    }
    static void run(const std::string& input, const std::string& name) {
        // Each input starts from an empty folder, as in the fuzzer.
        for (const auto& e : std::filesystem::directory_iterator("."))
            std::filesystem::remove_all(e.path());
        try {
            runOne(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
        } catch (const Mismatch& e) {
            ADD_FAILURE() << name << ": " << e.what();
        } catch (const std::exception& e) {
            ADD_FAILURE() << name << ": unexpected exception " << e.what();
        }
    }
};

TEST_F(FuzzReplay, SeedCorpus) {
    std::vector<std::filesystem::path> seeds;
    for (const auto& e : std::filesystem::directory_iterator(KELMOR_FUZZ_CORPUS))
        if (e.is_regular_file()) seeds.push_back(e.path());
    std::sort(seeds.begin(), seeds.end());
    ASSERT_GE(seeds.size(), 10u) << "the seed corpus is missing";
    for (const auto& path : seeds) {
        std::ifstream in(path, std::ios::binary);
        run({std::istreambuf_iterator<char>(in), {}}, path.filename().string());
    }
}

// Seeds with their operation bytes replaced and mixed, so the usual test run
// also walks paths the seeds alone do not reach.
TEST_F(FuzzReplay, GeneratedInputs) {
    std::mt19937 rng(20240611);
    const std::string files[] = {
        "",
        "a\r\nb\r\n",
        " cat - \xEA\xEE\xF8\xEA\xE0 \r\n dog - \xF1\xEE\xE1\xE0\xEA\xE0 \n",
        "\r\n\r\n\r",
        "b\ra\nA\r\n\xB8\r\n\xE5\r\n\xA8\r\n",
        std::string("x\0y", 3)};
    for (int i = 0; i < 400; ++i) {
        std::string ops(rng() % 300, '\0');
        for (char& c : ops)
            c = static_cast<char>(rng() % 256);
        run(makeInput(files[i % std::size(files)], ops), "generated input " + std::to_string(i));
    }
}

// Files of every shape up to the largest an input holds, so that a run of
// operations meets the load's and the save's cuts many times over.
TEST_F(FuzzReplay, LargeFilesOfEveryShape) {
    std::mt19937 rng(20250101);
    for (const reference::Shape& shape : reference::shapes())
        for (const std::size_t lines : {700, 6000}) {
            std::string file = shape.make(rng, lines);
            file.resize(std::min<std::size_t>(file.size(), 0xFFFF));
            std::string ops(rng() % 200, '\0');
            for (char& c : ops)
                c = static_cast<char>(rng() % 256);
            // Save and load again at the start, whatever the random bytes do.
            run(makeInput(file, "\006\007" + ops),
                std::string(shape.name) + ", " + std::to_string(file.size()) + " bytes");
        }
}

} // namespace
} // namespace kelmor::fuzz
