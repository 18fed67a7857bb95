// The RAW SDK layer on its own: strings, variants, clips, jobs and callbacks.
#include <cstdlib>
#include <map>
#include <mutex>

#include "braw/quellmark_decode.hpp"
#include "braw/sdk/clip_format.hpp"
#include "braw/sdk/raw_sdk.hpp"
#include "tests/braw/quellmark/helpers.hpp"
#include "tools/braw_synth/pattern.hpp"

namespace {

using namespace qm_test;

// The input holds a 2-byte and a 4-byte UTF-8 sequence, so its length in UTF-16 units is 4 for the
// first word, 1 for the space and 2 for the surrogate pair. Its UTF-8 form needs 10 bytes plus the
// terminator, so a 5-byte buffer must fail. The retain/release pair shows that live_count drops
// back only after the last release.
TEST(RawSdkCfString, LengthsCountUtf16UnitsAndTheBufferMustFit) {
    const long live = cf_string::live_count();
    CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, "180\xC2\xB0 \xF0\x9F\x8E\xA5", kCFStringEncodingUTF8);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(CFStringGetLength(s), 4 + 1 + 2);
    // The maximum is 3 UTF-8 bytes per UTF-16 unit: 7 × 3 = 21.
    EXPECT_EQ(CFStringGetMaximumSizeForEncoding(7, kCFStringEncodingUTF8), 21);
    char small[5];
    EXPECT_FALSE(CFStringGetCString(s, small, sizeof small, kCFStringEncodingUTF8));
    // A failed conversion still leaves the buffer as an empty C string, so callers never read
    // garbage from it.
    EXPECT_STREQ(small, "");
    std::string text;
    quellmark::BmdStringToStdString(s, text);
    EXPECT_EQ(text, "180\xC2\xB0 \xF0\x9F\x8E\xA5");
    CFRetain(s);
    CFRelease(s);
    EXPECT_EQ(cf_string::live_count(), live + 1);
    CFRelease(s);
    EXPECT_EQ(cf_string::live_count(), live);
    // The lead byte 0xC0 never begins valid UTF-8, so creation is refused with nullptr instead of
    // producing a string.
    EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "\xC0\xAF", kCFStringEncodingUTF8), nullptr);
}

// VariantToStdString overwrites its output with "" for any variant that is not a string, whether
// it is empty or a U32. VariantClear releases the held string and resets the type.
TEST(RawSdkVariants, TextOnlyFromStringVariantsAndClearReleases) {
    const long live = cf_string::live_count();
    Variant v;
    VariantInit(&v);
    std::string out = "stale";
    quellmark::VariantToStdString(v, out);
    EXPECT_EQ(out, "");
    v.vt = blackmagicRawVariantTypeString;
    v.str = CFStringCreateWithCString(kCFAllocatorDefault, "f2.8", kCFStringEncodingUTF8);
    quellmark::VariantToStdString(v, out);
    EXPECT_EQ(out, "f2.8");
    VariantClear(&v);
    EXPECT_EQ(v.vt, blackmagicRawVariantTypeEmpty);
    EXPECT_EQ(cf_string::live_count(), live);
    v.vt = blackmagicRawVariantTypeU32;
    v.u32 = 800;
    quellmark::VariantToStdString(v, out);
    EXPECT_EQ(out, "");
}

TEST(RawSdkCodes, FourCharacterCodesPutTheFirstCharacterHigh) {
    EXPECT_EQ(blackmagicRawResourceFormatRGBF32, 0x66333273u);  // 'f32s'
    // This code is packed the same way as the one above it: four characters, first character in
    // the top byte.
    EXPECT_EQ(blackmagicRawResolutionScaleQuarter, 0x71727472u);
    // The cast is needed because the literal is unsigned while HRESULT is signed; the bit pattern
    // is the standard COM value.
    EXPECT_EQ(E_UNEXPECTED, static_cast<HRESULT>(0x8000FFFFu));
}

// One frame's results across both callbacks. processed stays false until ProcessComplete runs,
// which separates "never processed" from "processed with a failure code".
struct Decoded {
    HRESULT read = S_OK, process = S_OK;
    std::uint32_t width = 0, height = 0, iso = 0;
    BlackmagicRawResourceType type = 0;
    std::string timecode, shutter, focal, aperture;
    std::vector<float> pixels;
    bool processed = false;
};

// Decodes every frame it reads at the scale it was given, keeping results by
// frame index (the jobs' user data).
class Collector final : public IBlackmagicRawCallback {
public:
    explicit Collector(BlackmagicRawResolutionScale scale) : scale_(scale) {}
    // These reference-count stubs never delete anything, because the Collector lives on the test's
    // stack. decode_all's FlushJobs ends all callbacks before the Collector goes out of scope.
    HRESULT QueryInterface(REFIID, void**) override { return E_NOTIMPL; }
    ULONG AddRef() override { return 0; }
    ULONG Release() override { return 0; }
    // The index comes from the read job's user data, and mutex_ serialises updates to frames. On a
    // failed read only the code is kept and no process job is made, so processed stays false.
    // Otherwise the callback gathers ISO, timecode and three text metadata values, then submits a
    // decode-and-process job for the same frame. A failing ASSERT here only returns from the
    // callback.
    void ReadComplete(IBlackmagicRawJob* job, HRESULT result, IBlackmagicRawFrame* frame) override {
        const std::uint64_t index = user_index(job);
        std::lock_guard lock(mutex_);
        Decoded& d = frames[index];
        d.read = result;
        if (FAILED(result)) return;
        IBlackmagicRawFrameProcessingAttributes* attributes = nullptr;
        ASSERT_EQ(frame->QueryInterface(IID_IBlackmagicRawFrameProcessingAttributes, (void**)&attributes), S_OK);
        Variant v;
        VariantInit(&v);
        ASSERT_EQ(attributes->GetFrameAttribute(blackmagicRawFrameProcessingAttributeISO, &v), S_OK);
        d.iso = v.u32;
        attributes->Release();
        CFStringRef tc = nullptr;
        ASSERT_EQ(frame->GetTimecode(&tc), S_OK);
        quellmark::BmdStringToStdString(tc, d.timecode);
        // Each pair maps a metadata key to the Decoded string it fills; the key string is created
        // and released on every pass.
        for (auto [key, out] : {std::pair{"shutter_value", &d.shutter}, {"focal_length", &d.focal}, {"aperture", &d.aperture}}) {
            CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
            ASSERT_EQ(frame->GetMetadata(k, &v), S_OK);
            quellmark::VariantToStdString(v, *out);
            // This clears the variant, releasing any string it holds, before the next GetMetadata
            // reuses it.
            VariantClear(&v);
            CFRelease(k);
        }
        // RGB F32 makes the processed resource 3 floats per pixel, which is what ProcessComplete's
        // pixel copy and the tests' (y·w+x)·3+c indexing assume.
        ASSERT_EQ(frame->SetResourceFormat(blackmagicRawResourceFormatRGBF32), S_OK);
        ASSERT_EQ(frame->SetResolutionScale(scale_), S_OK);
        IBlackmagicRawJob* process = nullptr;
        ASSERT_EQ(frame->CreateJobDecodeAndProcessFrame(nullptr, nullptr, &process), S_OK);
        // The process job carries the same frame index, so ProcessComplete fills the same Decoded
        // entry that ReadComplete started.
        process->SetUserData(reinterpret_cast<void*>(index));
        ASSERT_EQ(process->Submit(), S_OK);
        process->Release();
    }
    void DecodeComplete(IBlackmagicRawJob*, HRESULT) override {}
    // processed is set before the result is checked, so a failed process still counts as having
    // been processed. The pixel count is bytes / 4; for example, a 5×3 RGB F32 image gives 180
    // bytes and 45 floats.
    void ProcessComplete(IBlackmagicRawJob* job, HRESULT result, IBlackmagicRawProcessedImage* image) override {
        const std::uint64_t index = user_index(job);
        std::lock_guard lock(mutex_);
        Decoded& d = frames[index];
        d.processed = true;
        d.process = result;
        if (FAILED(result)) return;
        void* resource = nullptr;
        std::uint32_t size = 0;
        image->GetWidth(&d.width);
        image->GetHeight(&d.height);
        image->GetResourceType(&d.type);
        image->GetResource(&resource);
        image->GetResourceSizeBytes(&size);
        const float* f = static_cast<const float*>(resource);
        // The pixels are copied out, so they stay readable after the image callback returns.
        d.pixels.assign(f, f + size / sizeof(float));
    }
    void TrimProgress(IBlackmagicRawJob*, float) override {}
    void TrimComplete(IBlackmagicRawJob*, HRESULT) override {}
    void SidecarMetadataParseWarning(IBlackmagicRawClip*, CFStringRef, std::uint32_t, CFStringRef) override {}
    void SidecarMetadataParseError(IBlackmagicRawClip*, CFStringRef, std::uint32_t, CFStringRef) override {}
    // This counter is atomic because it is updated without mutex_.
    void PreparePipelineComplete(void*, HRESULT) override { ++prepared; }

    // The results are kept in a std::map keyed by frame index, so the tests iterate frames in
    // order. operator[] creates an entry on first touch.
    std::map<std::uint64_t, Decoded> frames;
    std::atomic<int> prepared{0};

private:
    // The job's pointer-sized user data holds the integer frame index itself, not an address.
    static std::uint64_t user_index(IBlackmagicRawJob* job) {
        void* data = nullptr;
        job->GetUserData(&data);
        return reinterpret_cast<std::uint64_t>(data);
    }
    std::mutex mutex_;
    BlackmagicRawResolutionScale scale_;
};

class RawSdkLayer : public ScratchTest {
protected:
    // SetUp records the live object count so TearDown can require that each test released
    // everything it made. It also clears BRAW_SDK_FAULTS so a leftover setting cannot hide the SDK
    // from the factory search.
    void SetUp() override {
        ScratchTest::SetUp();
        live_ = raw_sdk::live_objects();
        ::unsetenv("BRAW_SDK_FAULTS");
        factory_ = CreateBlackmagicRawFactoryInstance();
        ASSERT_NE(factory_, nullptr);
        ASSERT_EQ(factory_->CreateCodec(&codec_), S_OK);
    }
    // The codec is released before the factory. Only then is the live count compared with its
    // value at SetUp.
    void TearDown() override {
        if (codec_) codec_->Release();
        if (factory_) factory_->Release();
        EXPECT_EQ(raw_sdk::live_objects(), live_) << "objects of the layer left alive";
        ScratchTest::TearDown();
    }
    // open returns nullptr whenever OpenClip fails; the path string is released in both cases.
    IBlackmagicRawClip* open(const fs::path& p) {
        CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, p.c_str(), kCFStringEncodingUTF8);
        IBlackmagicRawClip* clip = nullptr;
        const HRESULT r = codec_->OpenClip(name, &clip);
        CFRelease(name);
        return SUCCEEDED(r) ? clip : nullptr;
    }
    // Reads and processes every frame of the clip, then flushes.
    void decode_all(IBlackmagicRawClip* clip, Collector& cb) {
        // The callback must be set before any job is submitted so every ReadComplete reaches cb.
        // decode_all consumes the caller's reference to the clip.
        ASSERT_EQ(codec_->SetCallback(&cb), S_OK);
        std::uint64_t count = 0;
        ASSERT_EQ(clip->GetFrameCount(&count), S_OK);
        for (std::uint64_t i = 0; i < count; ++i) {
            IBlackmagicRawJob* job = nullptr;
            ASSERT_EQ(clip->CreateJobReadFrame(i, &job), S_OK);
            // The frame number is stored as the job's user data; Collector::user_index reads it
            // back.
            job->SetUserData(reinterpret_cast<void*>(i));
            ASSERT_EQ(job->Submit(), S_OK);
            job->Release();
        }
        // The program's reference to the clip may go before its jobs end.
        clip->Release();
        // FlushJobs returns only when no jobs are left, including the process jobs that
        // ReadComplete submitted.
        ASSERT_EQ(codec_->FlushJobs(), S_OK);
    }
    IBlackmagicRawFactory* factory_ = nullptr;
    IBlackmagicRaw* codec_ = nullptr;
    long live_ = 0;
};

TEST_F(RawSdkLayer, ClipReportsItsHeader) {
    synth(dir_ / "c.braw", {"--frames", "7", "--width", "5", "--height", "4", "--fps", "29.97"});
    IBlackmagicRawClip* clip = open(dir_ / "c.braw");
    ASSERT_NE(clip, nullptr);
    std::uint64_t count = 0;
    float rate = 0;
    std::uint32_t w = 0, h = 0;
    EXPECT_EQ(clip->GetFrameCount(&count), S_OK);
    EXPECT_EQ(clip->GetFrameRate(&rate), S_OK);
    clip->GetWidth(&w);
    clip->GetHeight(&h);
    EXPECT_EQ(count, 7u);
    EXPECT_FLOAT_EQ(rate, 29.97f);
    EXPECT_EQ(w, 5u);
    EXPECT_EQ(h, 4u);
    IBlackmagicRawJob* job = nullptr;
    // Frames are numbered 0–6, so 7 is one past the end: the call is refused and the job pointer
    // stays null.
    EXPECT_EQ(clip->CreateJobReadFrame(7, &job), E_INVALIDARG);
    EXPECT_EQ(job, nullptr);
    clip->Release();
}

TEST_F(RawSdkLayer, DecodesEveryFrameWithItsMetadataThroughCallbacks) {
    synth(dir_ / "c.braw", {"--frames", "6", "--width", "5", "--height", "3", "--iso", "640", "--timecode",
                            "23:59:59:23", "--shutter", "90\xC2\xB0", "--focal", "24mm", "--aperture", "f1.4"});
    Collector cb(blackmagicRawResolutionScaleFull);
    decode_all(open(dir_ / "c.braw"), cb);
    ASSERT_EQ(cb.frames.size(), 6u);
    for (const auto& [index, d] : cb.frames) {
        EXPECT_EQ(d.read, S_OK);
        ASSERT_TRUE(d.processed) << index;
        EXPECT_EQ(d.width, 5u);
        EXPECT_EQ(d.height, 3u);
        EXPECT_EQ(d.type, blackmagicRawResourceTypeBufferCPU);
        EXPECT_EQ(d.iso, 640u);
        EXPECT_EQ(d.shutter, "90\xC2\xB0");
        EXPECT_EQ(d.focal, "24mm");
        EXPECT_EQ(d.aperture, "f1.4");
        ASSERT_EQ(d.pixels.size(), 45u);
        // This checks x=4, y=2, channel 1 of the 5-wide frame: (2·5+4)·3+1 = 43.
        EXPECT_EQ(d.pixels[(2 * 5 + 4) * 3 + 1], braw_synth::sample(4, 2, 1, index));
    }
    EXPECT_EQ(cb.frames[0].timecode, "23:59:59:23");
    // The next frame's timecode rolls over past the last frame of the day to zero.
    EXPECT_EQ(cb.frames[1].timecode, "00:00:00:00");
}

TEST_F(RawSdkLayer, HalfScaleAveragesBlocksAndDropsTheOddEdge) {
    synth(dir_ / "c.braw", {"--frames", "1", "--width", "5", "--height", "4"});
    Collector cb(blackmagicRawResolutionScaleHalf);
    decode_all(open(dir_ / "c.braw"), cb);
    const Decoded& d = cb.frames[0];
    // 5/2 and 4/2 give 2×2, so column 4 is dropped. Output pixel (1,1) averages source columns 2–3
    // of rows 2–3; its channel 0 is at index (1·2+1)·3 = 9.
    EXPECT_EQ(d.width, 2u);
    EXPECT_EQ(d.height, 2u);
    const float want = (braw_synth::sample(2, 2, 0, 0) + braw_synth::sample(3, 2, 0, 0) +
                        braw_synth::sample(2, 3, 0, 0) + braw_synth::sample(3, 3, 0, 0)) / 4.0f;
    EXPECT_FLOAT_EQ(d.pixels[(1 * 2 + 1) * 3 + 0], want);
}

TEST_F(RawSdkLayer, EighthOfATinyFrameIsOnePixelAveragingAll) {
    synth(dir_ / "c.braw", {"--frames", "1", "--width", "3", "--height", "2"});
    Collector cb(blackmagicRawResolutionScaleEighth);
    decode_all(open(dir_ / "c.braw"), cb);
    const Decoded& d = cb.frames[0];
    // An eighth of 3×2 still gives one pixel, not zero. Index 2 is that pixel's channel 2, the
    // average of all 6 source samples.
    ASSERT_EQ(d.width, 1u);
    ASSERT_EQ(d.height, 1u);
    float sum = 0;
    for (std::uint32_t y = 0; y < 2; ++y)
        for (std::uint32_t x = 0; x < 3; ++x) sum += braw_synth::sample(x, y, 2, 0);
    EXPECT_FLOAT_EQ(d.pixels[2], sum / 6.0f);
}

TEST_F(RawSdkLayer, MissingAndFailedReadsReportTheirCodes) {
    synth(dir_ / "c.braw", {"--frames", "3", "--frame-faults", "0:" + std::to_string(clip_format::kMissing),
                            "--frame-faults", "2:" + std::to_string(clip_format::kReadFails | clip_format::kMissing)});
    Collector cb(blackmagicRawResolutionScaleFull);
    decode_all(open(dir_ / "c.braw"), cb);
    // Both a missing frame and a frame marked as failing its read report E_UNEXPECTED and are
    // never processed, while frame 1 between them decodes normally.
    EXPECT_EQ(cb.frames[0].read, E_UNEXPECTED);
    EXPECT_FALSE(cb.frames[0].processed);
    EXPECT_EQ(cb.frames[1].read, S_OK);
    EXPECT_TRUE(cb.frames[1].processed);
    EXPECT_EQ(cb.frames[2].read, E_UNEXPECTED);
}

TEST_F(RawSdkLayer, DeviceMemoryFramesSayTheirType) {
    synth(dir_ / "c.braw", {"--frames", "1", "--frame-faults", "0:" + std::to_string(clip_format::kDeviceMemory)});
    Collector cb(blackmagicRawResolutionScaleFull);
    decode_all(open(dir_ / "c.braw"), cb);
    // Only the resource type is checked here.
    EXPECT_EQ(cb.frames[0].type, blackmagicRawResourceTypeBufferCUDA);
}

TEST_F(RawSdkLayer, FlushWaitsForJobsTheCallbacksSubmitted) {
    synth(dir_ / "c.braw", {"--frames", "30", "--width", "2", "--height", "2"});
    ::setenv("BRAW_SDK_JITTER_US", "500", 1);
    codec_->Release();
    factory_->Release();
    factory_ = CreateBlackmagicRawFactoryInstance();
    ::unsetenv("BRAW_SDK_JITTER_US");
    ASSERT_EQ(factory_->CreateCodec(&codec_), S_OK);
    Collector cb(blackmagicRawResolutionScaleFull);
    decode_all(open(dir_ / "c.braw"), cb);
    ASSERT_EQ(cb.frames.size(), 30u);
    for (const auto& [index, d] : cb.frames) EXPECT_TRUE(d.processed) << index;
}

TEST_F(RawSdkLayer, DamagedFilesAreNotClips) {
    synth(dir_ / "cut.braw", {"--frames", "2", "--cut", "1"});
    std::ofstream(dir_ / "text.braw") << "QRAWCLIP but not really";
    // A truncated clip, a file with only a header-like prefix, and an absent path are all refused
    // the same way: open returns nullptr.
    EXPECT_EQ(open(dir_ / "cut.braw"), nullptr);
    EXPECT_EQ(open(dir_ / "text.braw"), nullptr);
    EXPECT_EQ(open(dir_ / "absent.braw"), nullptr);
}

// A header is only a clip when every size it implies fits 64 bits and the
// file: one whose sizes wrap must not pass the length check as a small clip.
TEST_F(RawSdkLayer, HeadersWhoseSizesWrapOrExceedTheFileAreNotClips) {
    // Each case is a header claiming a size, followed by only one frame prefix of data.
    struct Case {
        const char* name;
        std::uint32_t width, height;
        std::uint64_t frames;
    };
    const Case cases[] = {
        {"wraps", 1u << 31, 1u << 31, 1},         // width x height x 12 is 3 x 2^64
        {"widest", 0xFFFFFFFFu, 0xFFFFFFFFu, 1},
        {"many", 1, 1, std::uint64_t{1} << 62},   // records x count wraps
        {"large", 1u << 20, 1u << 20, 1},         // fits 64 bits, not the file
    };
    for (const auto& c : cases) {
        auto bytes = clip_format::encode_header({c.width, c.height, 24.0f, c.frames, 0});
        // The file is padded to exactly the header plus one frame prefix, so any clip that passed
        // the checks would seem to have room for its first frame.
        bytes.resize(clip_format::kHeaderSize + clip_format::kFramePrefixSize, 0);
        ASSERT_EQ(bytes.size(), 184u);
        const fs::path p = dir_ / (std::string(c.name) + ".braw");
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
        EXPECT_EQ(open(p), nullptr) << c.name;
    }
    // frame_record_size and clip_size report overflow as an empty result rather than a wrapped
    // value.
    EXPECT_FALSE(clip_format::frame_record_size({1u << 31, 1u << 31, 24.0f, 1, 0}));
    // For example, 8×6 gives 136 + 48·12 = 712 bytes.
    EXPECT_EQ(clip_format::frame_record_size({8, 6, 24.0f, 1, 0}), 136u + 8 * 6 * 12);
    EXPECT_FALSE(clip_format::clip_size({1, 1, 24.0f, std::uint64_t{1} << 62, 0}));
}

TEST_F(RawSdkLayer, ClipAttributesKeepTextValues) {
    synth(dir_ / "c.braw", {"--frames", "1"});
    IBlackmagicRawClip* clip = open(dir_ / "c.braw");
    IBlackmagicRawClipProcessingAttributes* attributes = nullptr;
    ASSERT_EQ(clip->QueryInterface(IID_IBlackmagicRawClipProcessingAttributes, (void**)&attributes), S_OK);
    Variant v;
    VariantInit(&v);
    v.vt = blackmagicRawVariantTypeString;
    v.str = CFStringCreateWithCString(kCFAllocatorDefault, "ACES AP1", kCFStringEncodingUTF8);
    // The string variant is cleared after setting, so the value read back must be a copy held by
    // the attributes object.
    EXPECT_EQ(attributes->SetClipAttribute(blackmagicRawClipProcessingAttributeGamut, &v), S_OK);
    VariantClear(&v);
    EXPECT_EQ(attributes->GetClipAttribute(blackmagicRawClipProcessingAttributeGamut, &v), S_OK);
    std::string text;
    quellmark::VariantToStdString(v, text);
    EXPECT_EQ(text, "ACES AP1");
    VariantClear(&v);
    v.vt = blackmagicRawVariantTypeU32;
    // A U32 variant is refused for gamma with E_INVALIDARG; only text values are accepted.
    EXPECT_EQ(attributes->SetClipAttribute(blackmagicRawClipProcessingAttributeGamma, &v), E_INVALIDARG);
    attributes->Release();
    clip->Release();
}

TEST_F(RawSdkLayer, ConfigurationGivesACpuPipelineAndTakesThreads) {
    IBlackmagicRawConfiguration* config = nullptr;
    ASSERT_EQ(codec_->QueryInterface(IID_IBlackmagicRawConfiguration, (void**)&config), S_OK);
    BlackmagicRawPipeline pipeline = 0;
    void* context = nullptr;
    void* queue = nullptr;
    EXPECT_EQ(config->GetPipeline(&pipeline, &context, &queue), S_OK);
    EXPECT_NE(context, nullptr);
    EXPECT_EQ(config->SetCPUThreads(16), S_OK);
    std::uint32_t threads = 0;
    config->GetCPUThreads(&threads);
    EXPECT_EQ(threads, 16u);
    Collector cb(blackmagicRawResolutionScaleFull);
    codec_->SetCallback(&cb);
    EXPECT_EQ(codec_->PreparePipeline(pipeline, context, queue, nullptr), S_OK);
    // The count is checked right after the call with no flush, so PreparePipelineComplete must
    // have run before PreparePipeline returned.
    EXPECT_EQ(cb.prepared.load(), 1);
    config->Release();
}

TEST(RawSdkDispatch, ExplicitFolderMustExist) {
    ::unsetenv("BRAW_SDK_FAULTS");
    // "/" exists, so a factory is made from it; the missing folder yields nullptr.
    for (const auto& [folder, found] : {std::pair{"/", true}, {"/no/such/folder/at/all", false}}) {
        CFStringRef path = CFStringCreateWithCString(kCFAllocatorDefault, folder, kCFStringEncodingUTF8);
        IBlackmagicRawFactory* f = CreateBlackmagicRawFactoryInstanceFromPath(path);
        CFRelease(path);
        EXPECT_EQ(f != nullptr, found) << folder;
        if (f) f->Release();
    }
}

TEST(RawSdkDispatch, FaultSettingHidesTheSdkFromTheSearch) {
    ::setenv("BRAW_SDK_FAULTS", "search", 1);
    EXPECT_EQ(CreateBlackmagicRawFactoryInstance(), nullptr);
    ::unsetenv("BRAW_SDK_FAULTS");
    IBlackmagicRawFactory* f = CreateBlackmagicRawFactoryInstance();
    EXPECT_NE(f, nullptr);
    if (f) f->Release();
}

}  // namespace
