// A file-to-file run stopped while it writes removes its output; one stopped earlier leaves a file
// already at the output path alone.
#include "run/file_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/cancel.hpp"
#include "io/mesh_io.hpp"
#include "remesh_support.hpp"

namespace corvane {
namespace {

struct StopWhen {
    std::filesystem::path output;
    bool once_written = true;  // false: stop at the first check
};

bool stop_when(void* context) {
    const auto* s = static_cast<const StopWhen*>(context);
    return !s->once_written || std::filesystem::exists(s->output);
}

class FileRunCancel : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("corvane_cancel_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
        input_ = dir_ / "in.obj";
        ASSERT_TRUE(io::save_mesh(testing_support::octasphere(4), input_));
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    void run(StopWhen& stop) {
        CancelToken token(&stop_when, &stop, std::chrono::milliseconds(0));
        CancelScope scope(&token);
        ProxyOptions options;
        options.voxel_res = 40;
        EXPECT_THROW(run_from_path(input_, stop.output, "in", "out", options, true, false), RunCancelled);
    }

    std::filesystem::path dir_, input_;
};

TEST_P(FileRunCancel, StoppedWhileWritingRemovesTheOutput) {
    StopWhen stop{dir_ / (std::string("out.") + GetParam())};
    run(stop);
    EXPECT_FALSE(std::filesystem::exists(stop.output));
}

TEST_P(FileRunCancel, StoppedBeforeWritingLeavesAnExistingFile) {
    StopWhen stop{dir_ / (std::string("out.") + GetParam()), false};
    std::ofstream(stop.output) << "kept";
    run(stop);
    std::ifstream in(stop.output);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "kept");
}

INSTANTIATE_TEST_SUITE_P(Formats, FileRunCancel, ::testing::Values("obj", "glb"));

}  // namespace
}  // namespace corvane
