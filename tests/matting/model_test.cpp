// The matting network layer, run on the fixture networks that
// tools/matting_models.py writes into tests/matting/models.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "matting/fastdeploy/vision.hpp"
#include "matting/infer.hpp"

using namespace dovrath_test;
using fastdeploy::ModelFormat;
using fastdeploy::RuntimeOption;
using fastdeploy::vision::MattingResult;
using fastdeploy::vision::matting::MODNet;
using fastdeploy::vision::matting::PPMatting;

namespace {

std::string model(const char* name) { return (modelDir() / name).string(); }

TEST(MODNet, RedChannelNetworkGivesItsKnownAlpha) {
    MODNet net(model("red_alpha.onnx"), "", RuntimeOption(), ModelFormat::ONNX);
    ASSERT_TRUE(net.Initialized());
    EXPECT_EQ(net.size, (std::vector<int>{512, 512}));
    MattingResult r;
    ASSERT_TRUE(net.Predict(uniformFrame(64, 48, 204), &r));
    ASSERT_EQ(r.shape, (std::vector<std::int64_t>{512, 512}));
    ASSERT_EQ(r.alpha.size(), 512u * 512u);
    // The network maps the scaled red value v in [-1, 1] to 0.5 v + 0.5.
    for (float a : {r.alpha.front(), r.alpha[1000], r.alpha.back()}) EXPECT_NEAR(a, 204.0f / 255.0f, 1e-5f);
}

TEST(MODNet, InputIsResizedToItsSize) {
    MODNet net(model("red_alpha.onnx"));
    ASSERT_TRUE(net.Initialized());
    MattingResult r;
    // Left half red 0, right half red 255: the sides survive the resize.
    ASSERT_TRUE(net.Predict(splitFrame(100, 20, 0, 255), &r));
    ASSERT_EQ(r.shape, (std::vector<std::int64_t>{512, 512}));
    EXPECT_NEAR(r.alpha[256 * 512 + 10], 0.0f, 1e-5f);
    EXPECT_NEAR(r.alpha[256 * 512 + 500], 1.0f, 1e-5f);
}

TEST(MODNet, WrongOutputShapeIsAPredictFailure) {
    MODNet net(model("two_channel.onnx"));
    ASSERT_TRUE(net.Initialized());
    MattingResult r;
    r.alpha = {1.0f};
    r.shape = {1, 1};
    EXPECT_FALSE(net.Predict(uniformFrame(16, 16, 10), &r));
    EXPECT_TRUE(r.alpha.empty());
    EXPECT_TRUE(r.shape.empty());
}

TEST(MODNet, RefusesFramesItCannotTake) {
    MODNet net(model("red_alpha.onnx"));
    ASSERT_TRUE(net.Initialized());
    MattingResult r;
    EXPECT_FALSE(net.Predict(cv::Mat(), &r));
    EXPECT_FALSE(net.Predict(cv::Mat(8, 8, CV_8UC1, cv::Scalar(1)), &r));
    EXPECT_FALSE(net.Predict(uniformFrame(8, 8, 1), nullptr));
    net.size = {0, 512};
    EXPECT_FALSE(net.Predict(uniformFrame(8, 8, 1), &r));
}

TEST(MODNet, BadModelFilesLeaveItUninitialised) {
    TempDir dir;
    const auto empty = dir.path() / "empty.onnx";
    const auto garbage = dir.path() / "garbage.onnx";
    writeFile(empty, "");
    writeFile(garbage, "definitely not a protobuf graph");
    for (const auto& p : {empty, garbage, dir.path() / "missing.onnx", dir.path()}) {
        testing::internal::CaptureStderr();
        MODNet net(p.string());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(net.Initialized()) << p;
        EXPECT_EQ(err.rfind(p.string() + ": ", 0), 0u) << err;  // names the file
        MattingResult r;
        EXPECT_FALSE(net.Predict(uniformFrame(8, 8, 1), &r));
    }
    testing::internal::CaptureStderr();
    MODNet paddle(model("red_alpha.onnx"), "", RuntimeOption(), ModelFormat::PADDLE);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(paddle.Initialized());
}

TEST(MODNet, GpuRequestRunsWhereverItCan) {
    RuntimeOption option;
    option.UseGpu(0);
    EXPECT_EQ(option.device, fastdeploy::Device::GPU);
    EXPECT_EQ(option.device_id, 0);
    MODNet net(model("red_alpha.onnx"), "", option);
    ASSERT_TRUE(net.Initialized());
    MattingResult r;
    EXPECT_TRUE(net.Predict(uniformFrame(8, 8, 255), &r));
    option.UsePaddleBackend();
    EXPECT_EQ(option.backend, fastdeploy::Backend::PDINFER);
}

TEST(PPMatting, NeverInitialisesAndSaysWhy) {
    TempDir dir;
    const auto m = dir.path() / "model.pdmodel";
    const auto p = dir.path() / "model.pdiparams";
    const auto c = dir.path() / "deploy.yaml";
    writeFile(m, "m");
    writeFile(p, "p");

    testing::internal::CaptureStderr();
    PPMatting missing(m.string(), p.string(), c.string());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(missing.Initialized());
    EXPECT_EQ(err, c.string() + ": model file not found\n");

    writeFile(c, "c");
    testing::internal::CaptureStderr();
    PPMatting complete(m.string(), p.string(), c.string(), RuntimeOption(), ModelFormat::PADDLE);
    err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(complete.Initialized());
    EXPECT_EQ(err, "Paddle models are not supported by this build\n");
    MattingResult r;
    EXPECT_FALSE(complete.Predict(uniformFrame(8, 8, 1), &r));
}

TEST(MattingInit, ChoosesByExactName) {
    TempDir dir;
    fs::copy_file(modelDir() / "red_alpha.onnx", dir.path() / dovrath::kModnetFile);
    fs::create_directory(dir.path() / dovrath::kPPMattingFolder);

    dovrath::MattingContext modnet;
    EXPECT_EQ(dovrath::MattingInit(modnet, dir.str(), "MODNET", true), 0);
    ASSERT_TRUE(modnet.modnet);
    EXPECT_EQ(modnet.network, "MODNET");
    EXPECT_EQ(modnet.modnet->size, (std::vector<int>{512, 512}));

    for (const char* name : {"modnet", "PPMATTING ", "", "U2NET"}) {
        dovrath::MattingContext c;
        testing::internal::CaptureStderr();
        EXPECT_EQ(dovrath::MattingInit(c, dir.str(), name, false), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("Unknown network type ") + name + "\n");
    }

    dovrath::MattingContext paddle;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dovrath::MattingInit(paddle, dir.str(), "PPMATTING", true), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Failed to initialize.\n"), std::string::npos);

    dovrath::MattingContext none;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dovrath::MattingInit(none, (dir.path() / "elsewhere").string(), "MODNET", false), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), (dir.path() / "elsewhere" / dovrath::kModnetFile).string() +
                                                          ": model file not found\nFailed to initialize.\n");
}

TEST(Infer, MatteOrNothing) {
    TempDir dir;
    fs::copy_file(modelDir() / "red_alpha.onnx", dir.path() / dovrath::kModnetFile);
    dovrath::MattingContext c;
    ASSERT_EQ(dovrath::MattingInit(c, dir.str(), "MODNET", false), 0);
    const cv::Mat m = dovrath::Infer(c, uniformFrame(30, 20, 128));
    ASSERT_EQ(m.type(), CV_8UC1);
    ASSERT_EQ(m.size(), cv::Size(30, 20));
    EXPECT_EQ(cv::countNonZero(m != 128), 0);

    fs::copy_file(modelDir() / "two_channel.onnx", dir.path() / dovrath::kModnetFile,
                  fs::copy_options::overwrite_existing);
    dovrath::MattingContext bad;
    ASSERT_EQ(dovrath::MattingInit(bad, dir.str(), "MODNET", false), 0);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(dovrath::Infer(bad, uniformFrame(30, 20, 128)).empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to predict.\n");
}

}  // namespace
