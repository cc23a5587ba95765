// A file-to-file run stopped before or while it writes leaves the output path as it was; an
// output that is the input file is refused.
#include "run/file_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/cancel.hpp"
#include "io/mesh_io.hpp"
#include "remesh_support.hpp"

namespace corvane {
namespace {

struct StopWhen {
    std::filesystem::path folder;
    bool while_writing = true;  // false: stop at the first check
};

// True once the writer's temporary file (hidden, beside the output) exists.
bool stop_when(void* context) {
    const auto* s = static_cast<const StopWhen*>(context);
    if (!s->while_writing) return true;
    for (const auto& entry : std::filesystem::directory_iterator(s->folder)) {
        if (entry.path().filename().string().starts_with(".out.")) return true;
    }
    return false;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text;
    in >> text;
    return text;
}

class FileRun : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("corvane_cancel_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
        input_ = dir_ / "in.obj";
        ASSERT_TRUE(io::save_mesh(testing_support::octasphere(4), input_));
        output_ = dir_ / (std::string("out.") + GetParam());
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void run(StopWhen stop) {
        stop.folder = dir_;
        CancelToken token(&stop_when, &stop, std::chrono::milliseconds(0));
        CancelScope scope(&token);
        ProxyOptions options;
        options.voxel_res = 40;
        EXPECT_THROW(run_from_path(input_, output_, "in", "out", options, true, false), RunCancelled);
    }

    std::vector<std::string> names() const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            found.push_back(entry.path().filename());
        }
        std::sort(found.begin(), found.end());
        return found;
    }

    std::filesystem::path dir_, input_, output_;
};

// Stopped before or while writing, with or without a file already at the output path: that file
// stays as it was, and no partial or temporary file is left.
TEST_P(FileRun, AStoppedRunLeavesTheOutputPathAsItWas) {
    for (const bool while_writing : {false, true}) {
        for (const bool existing : {false, true}) {
            if (existing) std::ofstream(output_) << "kept";
            run(StopWhen{{}, while_writing});
            if (existing) {
                EXPECT_EQ(read_text(output_), "kept");
                EXPECT_EQ(names(), (std::vector<std::string>{"in.obj", output_.filename()}));
                std::filesystem::remove(output_);
            } else {
                EXPECT_EQ(names(), std::vector<std::string>{"in.obj"});
            }
        }
    }
}

// An output that is the input, under any name, is refused before anything is read or written.
TEST_P(FileRun, AnOutputThatIsTheInputIsRefused) {
    const std::filesystem::path copy = dir_ / (std::string("in.") + GetParam());
    if (copy != input_) std::filesystem::copy_file(input_, copy);
    std::filesystem::create_symlink(copy.filename(), dir_ / (std::string("link.") + GetParam()));
    std::filesystem::create_hard_link(copy, dir_ / (std::string("hard.") + GetParam()));
    const std::string before = read_text(copy);
    for (const std::string& name : {copy.filename().string(), std::string("./") + copy.filename().string(),
                                   std::string("link.") + GetParam(), std::string("hard.") + GetParam()}) {
        const std::filesystem::path output = dir_ / name;
        EXPECT_TRUE(same_file(copy, output)) << name;
        auto result = run_from_path(copy, output, "in", name, ProxyOptions{}, true, false);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), "save " + name + ": output is the input file");
    }
    EXPECT_EQ(read_text(copy), before);
    EXPECT_FALSE(same_file(copy, output_));
}

INSTANTIATE_TEST_SUITE_P(Formats, FileRun, ::testing::Values("obj", "glb"));

}  // namespace
}  // namespace corvane
