#include "braw/quellmark_decode.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <ImfThreading.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "braw/Errors.hpp"
#include "braw/quellmark_options.hpp"
#include "braw/quellmark_ring.hpp"
#include "core/memory_step.hpp"
#include "core/workers.hpp"

namespace quellmark {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> s_framesDecodedCount{0};
std::atomic<std::int32_t> s_framesDecodingCount{0};
std::atomic<std::uint64_t> s_framesMissingCount{0};

namespace {

using Clock = std::chrono::steady_clock;

std::uint32_t s_filesTranscodedCount = 0;
std::int32_t s_feedbackLength = 0;
Clock::time_point starttime;
double lasttime = 0.0;
// Frames inside the SDK at once: while one is read and another converted,
// the next is already being read.
constexpr int kFramesInFlight = 3;
FrameDecode s_decodeBuffers[kFramesInFlight];
IBlackmagicRawResourceManager* resourceManager = nullptr;
void* pipelineContext = nullptr;
void* pipelineCommandQueue = nullptr;

constexpr int kWriteFailedCode = static_cast<int>(0x80000008u);

double seconds_since_start() {
    return std::chrono::duration<double>(Clock::now() - starttime).count();
}

// The submitting thread sleeps on this until a frame ends, so the next job
// goes in as soon as a decode slot frees rather than at the next poll.
std::mutex s_frameEndedLock;
std::condition_variable s_frameEnded;
// A safety net for errors the writers raise without ending a frame: the
// submitting thread looks at the error flag at least this often.
constexpr auto kErrorCheckInterval = std::chrono::milliseconds(50);

// The frames of the current clip that were not written although nothing
// failed, in the order they came: those the SDK could not read, and those it
// delivered in GPU memory, which this program does not write.
struct SkippedFrame {
    std::uint64_t index;
    bool device_memory;
};
std::mutex s_skippedLock;
std::vector<SkippedFrame> s_skippedFrames;

void note_skipped(const FrameDecode& slot, bool device_memory) {
    std::lock_guard lock(s_skippedLock);
    s_skippedFrames.push_back({slot.frame_index, device_memory});
}

void finish_frame(FrameDecode* slot) {
    {
        std::lock_guard lock(s_frameEndedLock);
        slot->in_use.store(false);
        s_framesDecodingCount.fetch_sub(1);
        s_framesDecodedCount.fetch_add(1);
    }
    s_frameEnded.notify_all();
}

// Waits until `done` holds, an error is queued or the interval passes.
template <typename Pred>
void wait_for_frame_end(Pred done) {
    std::unique_lock lock(s_frameEndedLock);
    s_frameEnded.wait_for(lock, kErrorCheckInterval, [&] { return done() || braw::HasError(); });
}

FrameDecode* slot_of(IBlackmagicRawJob* job) {
    void* data = nullptr;
    if (!job || FAILED(job->GetUserData(&data))) return nullptr;
    return static_cast<FrameDecode*>(data);
}

// The ISO as the low 32 bits of whatever integer type the SDK gave.
std::uint32_t variant_u32(const Variant& v) {
    switch (v.vt) {
        case blackmagicRawVariantTypeU8: return v.u8;
        case blackmagicRawVariantTypeS16: return static_cast<std::uint32_t>(v.s16);
        case blackmagicRawVariantTypeU16: return v.u16;
        case blackmagicRawVariantTypeS32: return static_cast<std::uint32_t>(v.s32);
        case blackmagicRawVariantTypeU32: return v.u32;
        default: return 0;
    }
}

bool read_metadata_text(IBlackmagicRawFrame* frame, const char* key, std::string& out) {
    CFStringRef cf_key = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    Variant value;
    VariantInit(&value);
    const HRESULT r = frame->GetMetadata(cf_key, &value);
    if (SUCCEEDED(r)) VariantToStdString(value, out);
    VariantClear(&value);
    CFRelease(cf_key);
    return SUCCEEDED(r);
}

// The frame's ISO, timecode and lens texts into the slot's metadata.
bool read_frame_metadata(IBlackmagicRawFrame* frame, FrameDecode& slot) {
    IBlackmagicRawFrameProcessingAttributes* attributes = nullptr;
    if (FAILED(frame->QueryInterface(IID_IBlackmagicRawFrameProcessingAttributes,
                                     reinterpret_cast<void**>(&attributes))) ||
        !attributes) {
        braw::SetError("Failed to get IBlackmagicRawFrameProcessingAttributes interface");
        return false;
    }
    Variant iso;
    VariantInit(&iso);
    const HRESULT r = attributes->GetFrameAttribute(blackmagicRawFrameProcessingAttributeISO, &iso);
    attributes->Release();
    if (FAILED(r)) return false;
    slot.metadata.iso = variant_u32(iso);
    VariantClear(&iso);

    CFStringRef timecode = nullptr;
    if (FAILED(frame->GetTimecode(&timecode))) return false;
    BmdStringToStdString(timecode, slot.metadata.timecode);
    return read_metadata_text(frame, "shutter_value", slot.metadata.shutter_value) &&
           read_metadata_text(frame, "focal_length", slot.metadata.focal_length) &&
           read_metadata_text(frame, "aperture", slot.metadata.aperture);
}

bool submit_process_job(IBlackmagicRawFrame* frame, FrameDecode* slot) {
    if (FAILED(frame->SetResourceFormat(blackmagicRawResourceFormatRGBF32))) return false;
    if (FAILED(frame->SetResolutionScale(s_frameScale))) return false;
    IBlackmagicRawJob* job = nullptr;
    if (FAILED(frame->CreateJobDecodeAndProcessFrame(nullptr, nullptr, &job)) || !job) return false;
    job->SetUserData(slot);
    const HRESULT r = job->Submit();
    job->Release();
    return SUCCEEDED(r);
}

// Keeps a host copy of an image the SDK delivered in GPU memory. The copy is
// replaced when a larger image arrives, so the copy never writes past it.
void copy_device_image(FrameDecode* slot, void* resource, BlackmagicRawResourceType type, std::uint32_t size) {
    if (!resourceManager) return;
    if (slot->host_copy && slot->host_copy_size < size) {
        resourceManager->ReleaseResource(nullptr, nullptr, slot->host_copy, blackmagicRawResourceTypeBufferCPU);
        slot->host_copy = nullptr;
        slot->host_copy_size = 0;
    }
    if (!slot->host_copy) {
        if (FAILED(resourceManager->CreateResource(nullptr, nullptr, size, blackmagicRawResourceTypeBufferCPU,
                                                   blackmagicRawResourceUsageReadCPUWriteCPU, &slot->host_copy)))
            return;
        slot->host_copy_size = size;
    }
    resourceManager->CopyResource(pipelineContext, pipelineCommandQueue, resource, type, slot->host_copy,
                                  blackmagicRawResourceTypeBufferCPU, size, true);
}

}  // namespace

namespace {

// The SDK ran out of memory for the frame: the clip fails, saying where.
// Made without allocating, as memory has just run out.
void note_out_of_memory(const FrameDecode& slot, const char* step) noexcept {
    braw::SetErrorf("Out of memory while %s frame %llu", step, static_cast<unsigned long long>(slot.frame_index));
}

}  // namespace

// The callbacks run on the SDK's threads (or on the thread that submitted
// the job, when the SDK has none): whatever happens, they end the frame, or
// the clip would wait for it for ever. An allocation that fails in them
// fails the clip with the step that needed it.
void CameraCodecCallback::ReadComplete(IBlackmagicRawJob* job, HRESULT result, IBlackmagicRawFrame* frame) {
    FrameDecode* slot = slot_of(job);
    if (!slot) return;
    try {
        read_complete(slot, result, frame);
    } catch (const std::bad_alloc&) {
        note_out_of_memory(*slot, "reading");
        finish_frame(slot);
    }
}

void CameraCodecCallback::read_complete(FrameDecode* slot, HRESULT result, IBlackmagicRawFrame* frame) {
    if (result == E_OUTOFMEMORY) {
        note_out_of_memory(*slot, "reading");
        finish_frame(slot);
        return;
    }
    if (result == E_UNEXPECTED) {
        note_skipped(*slot, false);
        s_framesMissingCount.fetch_add(1);
        finish_frame(slot);
        return;
    }
    if (FAILED(result) || !frame || !read_frame_metadata(frame, *slot) || !submit_process_job(frame, slot)) {
        braw::SetError("Decode read phase failed");
        finish_frame(slot);
    }
}

void CameraCodecCallback::ProcessComplete(IBlackmagicRawJob* job, HRESULT result, IBlackmagicRawProcessedImage* image) {
    FrameDecode* slot = slot_of(job);
    if (!slot) return;
    MyRaw* record = nullptr;
    try {
        process_complete(slot, result, image, record);
    } catch (const std::bad_alloc&) {
        // A record taken from the ring goes back to it unwritten.
        if (record) {
            record->image.reset();
            record->rgb = nullptr;
            firstring.PutEmpty(record);
        }
        note_out_of_memory(*slot, "converting");
        finish_frame(slot);
    }
}

void CameraCodecCallback::process_complete(FrameDecode* slot, HRESULT result, IBlackmagicRawProcessedImage* image,
                                           MyRaw*& record) {
    if (result == E_OUTOFMEMORY) {
        note_out_of_memory(*slot, "decoding");
        finish_frame(slot);
        return;
    }
    std::uint32_t width = 0, height = 0, size = 0;
    void* resource = nullptr;
    BlackmagicRawResourceFormat format = 0;
    BlackmagicRawResourceType type = 0;
    if (FAILED(result) || !image || FAILED(image->GetWidth(&width)) || FAILED(image->GetHeight(&height)) ||
        FAILED(image->GetResource(&resource)) || FAILED(image->GetResourceFormat(&format)) ||
        FAILED(image->GetResourceType(&type)) || FAILED(image->GetResourceSizeBytes(&size))) {
        braw::SetError("Decode processing phase failed");
        finish_frame(slot);
        return;
    }
    if (type == blackmagicRawResourceTypeBufferCUDA) {
        copy_device_image(slot, resource, type, size);
        note_skipped(*slot, true);
        finish_frame(slot);
        return;
    }
    const std::size_t samples = std::size_t(width) * height * 3;
    // An image smaller than its stated size would be read past its end.
    if (!resource || width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu ||
        size / sizeof(float) < samples) {
        braw::SetError("Decode processing phase failed");
        finish_frame(slot);
        return;
    }
    record = firstring.GetEmpty();
    if (!record) {  // the ring is stopping: the frame is dropped
        finish_frame(slot);
        return;
    }
    // Without compression the writer converts the SDK's image itself; with
    // compression it is converted here, as it is taken: the one pass over it.
    if (s_compression == Imf::NO_COMPRESSION) {
        hold_image(*record, image, static_cast<const float*>(resource), static_cast<std::int32_t>(width),
                   static_cast<std::int32_t>(height));
    } else if (!fill_record(*record, static_cast<const float*>(resource), static_cast<std::int32_t>(width),
                            static_cast<std::int32_t>(height))) {
        braw::SetError("Decode processing phase failed");
        braw::SetError("No memory for a frame of " + std::to_string(width) + " x " + std::to_string(height) +
                       " pixels");
        firstring.PutEmpty(std::exchange(record, nullptr));
        finish_frame(slot);
        return;
    }
    record->frame_index = static_cast<std::uint32_t>(slot->frame_index);
    record->metadata = slot->metadata;
    record->file_stem = slot->file_stem;
    MyRaw* filled = std::exchange(record, nullptr);
    deliver(firstring, filled);
    finish_frame(slot);
}

namespace {

void ShowFeedbackProgress(const std::string& clip, std::uint64_t total) {
    if (s_quiet) return;
    double t = seconds_since_start();
    if (t == 0.0) t = 0.001;
    if (t - lasttime < 1.0) return;
    lasttime = t;
    const std::uint64_t decoded = s_framesDecodedCount.load();
    const double share = total == 0 ? 0.0 : static_cast<double>(decoded) / static_cast<double>(total) * 100.0;
    const int n = std::fprintf(stderr, "Transcoding File: %s fps:%4.1f %5.1f%% Frame %5llu of %5llu\r", clip.c_str(),
                               static_cast<double>(decoded) / t, share, static_cast<unsigned long long>(decoded),
                               static_cast<unsigned long long>(total));
    if (n > s_feedbackLength) s_feedbackLength = n;
}

IBlackmagicRawFactory* CreateFactory() {
    if (IBlackmagicRawFactory* f = CreateBlackmagicRawFactoryInstance()) return f;
    CFStringRef path = CFStringCreateWithCString(kCFAllocatorDefault, "../../Libraries", kCFStringEncodingUTF8);
    IBlackmagicRawFactory* f = CreateBlackmagicRawFactoryInstanceFromPath(path);
    CFRelease(path);
    return f;
}

bool set_text_attribute(IBlackmagicRawClipProcessingAttributes* attributes, BlackmagicRawClipProcessingAttribute code,
                        const char* text) {
    Variant value;
    VariantInit(&value);
    value.vt = blackmagicRawVariantTypeString;
    value.str = CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
    const HRESULT r = attributes->SetClipAttribute(code, &value);
    VariantClear(&value);
    return SUCCEEDED(r);
}

// Linear gamma, the chosen gamut and LUT mode, each announced on one line.
bool set_decode_options(IBlackmagicRawClip* clip) {
    IBlackmagicRawClipProcessingAttributes* attributes = nullptr;
    if (FAILED(clip->QueryInterface(IID_IBlackmagicRawClipProcessingAttributes,
                                    reinterpret_cast<void**>(&attributes))) ||
        !attributes) {
        braw::SetError("Failed to get IBlackmagicRawClipProcessingAttributes interface");
        return false;
    }
    bool ok = false;
    std::fprintf(stderr, "Decode options \"%s\" ", Gamma_strings[4]);
    if (!set_text_attribute(attributes, blackmagicRawClipProcessingAttributeGamma, Gamma_strings[4])) {
        braw::SetError("Failed to set AttributeGamma");
    } else {
        std::fprintf(stderr, "\"%s\" ", Gamut_strings[s_gamut]);
        if (!set_text_attribute(attributes, blackmagicRawClipProcessingAttributeGamut, Gamut_strings[s_gamut])) {
            braw::SetError("Failed to set AttributeGamut");
        } else {
            std::fprintf(stderr, "\"%s\"\n", Post3DLUTMode_strings[s_post3dlut]);
            if (!set_text_attribute(attributes, blackmagicRawClipProcessingAttributePost3DLUTMode,
                                    Post3DLUTMode_strings[s_post3dlut]))
                braw::SetError("Failed to set 3DLUT disabled");
            else
                ok = true;
        }
    }
    attributes->Release();
    return ok;
}

bool folder_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Submits the frames of [start, last] with at most kFramesInFlight in flight
// and waits until each has ended in one of the callbacks.
void decode_frames(IBlackmagicRawClip* clip, const std::string& clip_name, const braw::ExrMetadata& clip_metadata,
                   const std::string& stem, std::uint64_t start, std::uint64_t total) {
    const std::uint64_t end = start + total;  // one past the last frame
    for (std::uint64_t f = start; f < end && !braw::HasError();) {
        if (s_framesDecodingCount.load() >= kFramesInFlight) {
            wait_for_frame_end([] { return s_framesDecodingCount.load() < kFramesInFlight; });
            ShowFeedbackProgress(clip_name, total);
            continue;
        }
        FrameDecode* slot = nullptr;
        for (FrameDecode& d : s_decodeBuffers)
            if (!d.in_use.load()) {
                slot = &d;
                break;
            }
        if (!slot) {
            braw::SetError("Failed to get decode buffer!");
            break;
        }
        // Filled before it is taken: a copy that cannot be allocated then
        // leaves the slot free for the clips after this one.
        slot->frame_index = f;
        slot->metadata = clip_metadata;
        slot->file_stem = stem;
        slot->in_use.store(true);
        IBlackmagicRawJob* job = nullptr;
        bool counted = false;  // in flight, but not yet handed to the SDK
        try {
            const HRESULT created = clip->CreateJobReadFrame(f, &job);
            if (FAILED(created) || !job) {
                job = nullptr;
                braw::SetError("Failed to create IBlackmagicRawJob!");
                if (created == E_OUTOFMEMORY) note_out_of_memory(*slot, "reading");
                slot->in_use.store(false);
            } else {
                job->SetUserData(slot);
                s_framesDecodingCount.fetch_add(1);
                counted = true;
                const HRESULT submitted = job->Submit();
                counted = false;
                if (FAILED(submitted)) {
                    braw::SetError("Failed to submit IBlackmagicRawJob!");
                    if (submitted == E_OUTOFMEMORY) note_out_of_memory(*slot, "reading");
                    slot->in_use.store(false);
                    s_framesDecodingCount.fetch_sub(1);
                }
                std::exchange(job, nullptr)->Release();
            }
        } catch (...) {
            // A job that could not be made or handed over (an allocation
            // failing on the way): the slot is free again for later clips,
            // and the clip ends as failed where this is caught.
            if (counted) s_framesDecodingCount.fetch_sub(1);
            if (job) job->Release();
            slot->in_use.store(false);
            throw;
        }
        ++f;
    }
    while (!braw::HasError() && s_framesDecodedCount.load() < total) {
        wait_for_frame_end([total] { return s_framesDecodedCount.load() >= total; });
        ShowFeedbackProgress(clip_name, total);
    }
}

std::string frames_text(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " frame" : " frames"); }

// Each frame that was skipped, with the file it would have been; in quiet
// mode, where no summary line closes the clip, their count as well. Shown
// whatever the quiet setting: a frame missing from a sequence is found
// otherwise only when the sequence is used. Returns the count.
std::uint64_t report_skipped_frames(const std::string& clip_path, const std::string& stem, std::uint64_t start,
                                    std::uint64_t total) {
    std::vector<SkippedFrame> skipped;
    {
        std::lock_guard lock(s_skippedLock);
        skipped.swap(s_skippedFrames);
    }
    if (skipped.empty()) return 0;
    std::sort(skipped.begin(), skipped.end(),
              [](const SkippedFrame& a, const SkippedFrame& b) { return a.index < b.index; });
    for (const SkippedFrame& f : skipped) {
        const std::string file = braw::ExrFrameFileName(
            stem, "", frame_number(static_cast<std::uint32_t>(f.index), static_cast<std::int64_t>(start)));
        std::fprintf(stderr, "Warning: %s: frame %llu %s and was skipped: %s was not written\n", clip_path.c_str(),
                     static_cast<unsigned long long>(f.index),
                     f.device_memory ? "came in GPU memory, which this build does not write," : "could not be read",
                     file.c_str());
    }
    if (s_quiet)
        std::fprintf(stderr, "Warning: %s: %s skipped, %llu of %s written\n", clip_path.c_str(),
                     frames_text(skipped.size()).c_str(), static_cast<unsigned long long>(s_framesWrittenCount.load()),
                     frames_text(total).c_str());
    return skipped.size();
}

// The clip goes on past the default end frame: say what was written and how
// to write the rest without replacing it. Shown whatever the quiet setting.
void report_unwritten_tail(const std::string& clip_path, const std::string& stem, std::uint64_t frame_count,
                           std::uint64_t start, std::uint64_t last) {
    const fs::path first_file = braw::ExrFrameFileName(stem, "", frame_number(static_cast<std::uint32_t>(start),
                                                                               static_cast<std::int64_t>(start)));
    const fs::path last_file = braw::ExrFrameFileName(stem, "", frame_number(static_cast<std::uint32_t>(last),
                                                                              static_cast<std::int64_t>(start)));
    std::fprintf(stderr,
                 "Warning: %s holds %llu frames, more than this run writes: it stopped at frame %llu (the default "
                 "end frame, -e %lld) after writing %s, %s to %s in %s\n",
                 clip_path.c_str(), static_cast<unsigned long long>(frame_count), static_cast<unsigned long long>(last),
                 static_cast<long long>(s_endFrameIndex), frames_text(s_framesWrittenCount.load()).c_str(),
                 first_file.filename().c_str(), last_file.filename().c_str(),
                 first_file.has_parent_path() ? first_file.parent_path().c_str() : ".");
    std::fprintf(stderr,
                 "Warning: frames %llu to %llu were not written; to write them, run again with -s %llu -e %llu into "
                 "another folder or with another prefix (-p): each run numbers its files from %05d, so the same "
                 "folder and prefix would replace these files\n",
                 static_cast<unsigned long long>(last + 1), static_cast<unsigned long long>(frame_count - 1),
                 static_cast<unsigned long long>(last + 1), static_cast<unsigned long long>(frame_count - 1),
                 FRAMEOFFSET);
}

}  // namespace

bool ProcessBrawFile(IBlackmagicRaw* codec, const std::string& clip_name, WriterPool& writers) {
    s_framesDecodedCount.store(0);
    s_framesDecodingCount.store(0);
    s_framesMissingCount.store(0);
    s_framesWrittenCount.store(0);
    {
        std::lock_guard lock(s_skippedLock);
        s_skippedFrames.clear();
    }
    braw::ExrMetadata metadata;
    std::uint64_t total = 0;
    std::uint64_t frame_count = 0;
    std::uint64_t start = 0;
    std::string stem;
    writers.start();
    braw::ClearErrors();
    IBlackmagicRawClip* clip = nullptr;

    // Every way out of the set-up below ends at the clip end, an allocation
    // that fails included: the frames already inside the SDK still finish
    // and the writers drain before the clip fails.
    try {
    [&] {
        if (s_exrFolder != "pipe" && s_exrFolder != "pipetest" && !folder_exists(s_exrFolder) &&
            ::mkdir(s_exrFolder.c_str(), 0777) != 0) {
            const int err = errno;
            braw::SetError("Failed to create folder '" + s_exrFolder + "' for clip " + clip_name);
            braw::SetError("Cannot create folder '" + s_exrFolder + "': " + std::strerror(err));
            return;
        }
        const std::string prefix =
            !s_exrFilePrefix.empty() ? s_exrFilePrefix : std::filesystem::path(clip_name).stem().string();
        const std::string path = s_brawFolder + clip_name;
        CFStringRef cf_path = CFStringCreateWithCString(kCFAllocatorDefault, path.c_str(), kCFStringEncodingUTF8);
        const HRESULT opened = cf_path ? codec->OpenClip(cf_path, &clip) : E_INVALIDARG;
        if (cf_path) CFRelease(cf_path);
        if (FAILED(opened) || !clip) {
            clip = nullptr;
            braw::SetError("Failed to open IBlackmagicRawClip!");
            return;
        }
        if (!s_decodeWithMetadata && !set_decode_options(clip)) return;
        if (FAILED(clip->GetFrameCount(&frame_count))) {
            braw::SetError("Failed to get clip frame count!");
            return;
        }
        if (FAILED(clip->GetFrameRate(&metadata.frame_rate))) {
            braw::SetError("Failed to get frameRate metadata");
            braw::SetError("Failed to get clip metadata!");
            return;
        }
        // Every file carries the clip's rate: a NaN or negative one would be
        // written into each of them.
        if (auto why = braw::frame_rate_problem(metadata.frame_rate)) {
            char rate[32];
            std::snprintf(rate, sizeof rate, "%g", static_cast<double>(metadata.frame_rate));
            braw::SetError("Clip " + path + " has frame rate " + rate + ": " + *why);
            return;
        }
        std::fprintf(stderr, "frame rate %g\n", static_cast<double>(metadata.frame_rate));
        if (frame_count == 0) {
            braw::SetError("Clip " + path + " holds no frames");
            return;
        }
        start = static_cast<std::uint64_t>(s_startFrameIndex);
        if (start >= frame_count) {
            braw::SetError("Invalid frame " + std::to_string(s_startFrameIndex) + " specified to decode. " +
                           "Must be in range [0, " + std::to_string(frame_count - 1) + "]");
            return;
        }
        ShowFeedbackProgress(clip_name, frame_count);
        // Signed: an end frame before the start gives an empty range, not a
        // count that wraps around.
        const std::int64_t last = std::min(static_cast<std::int64_t>(frame_count - 1), s_endFrameIndex);
        total = last >= s_startFrameIndex ? static_cast<std::uint64_t>(last - s_startFrameIndex) + 1 : 0;
        stem = s_exrFolder + prefix;
        decode_frames(clip, clip_name, metadata, stem, start, total);
    }();
    } catch (const std::bad_alloc&) {
        braw::SetError(total == 0 ? "Out of memory while opening the clip" : "Out of memory while submitting its frames");
    }

    // No callback may run once the clip's writers stop: frames still inside
    // the SDK finish (and reach the ring) before the ring is drained.
    codec->FlushJobs();
    writers.stop();
    ++s_filesTranscodedCount;
    if (!s_quiet) {
        std::fprintf(stderr, "%*s\r", s_feedbackLength, "");
        s_feedbackLength = 0;
    }
    const std::string clip_path = s_brawFolder + clip_name;
    const std::uint64_t skipped = report_skipped_frames(clip_path, stem, start, total);
    // Only the default end frame stops a run that the clip outlasts: an end
    // frame the user gave is where the user wanted it to stop.
    const bool tail_left = !braw::HasError() && total > 0 && !s_endFrameGiven &&
                           frame_count > static_cast<std::uint64_t>(s_endFrameIndex) + 1;
    if (!s_quiet) {
        const unsigned pct = percent_done(s_framesDecodedCount.load(), total);
        const auto clips = static_cast<unsigned long long>(s_brawFiles.size());
        if (braw::HasError())
            std::fprintf(stderr, "Transcoded  File: %4u of %4llu %s  %3u%% %s\n", s_filesTranscodedCount, clips,
                         clip_name.c_str(), pct, "FAIL");
        else if (tail_left && skipped > 0)  // the range was written, not the whole clip: see the warning below
            std::fprintf(stderr, "Transcoded  File: %4u of %4llu %s  %3u%% STOPPED with %llu frames skipped\n",
                         s_filesTranscodedCount, clips, clip_name.c_str(), pct,
                         static_cast<unsigned long long>(skipped));
        else if (tail_left)
            std::fprintf(stderr, "Transcoded  File: %4u of %4llu %s  %3u%% STOPPED\n", s_filesTranscodedCount,
                         clips, clip_name.c_str(), pct);
        else if (skipped > 0)
            std::fprintf(stderr, "Transcoded  File: %4u of %4llu %s  %3u%% - Done with %llu frames skipped\n",
                         s_filesTranscodedCount, clips, clip_name.c_str(), pct,
                         static_cast<unsigned long long>(skipped));
        else
            std::fprintf(stderr, "Transcoded  File: %4u of %4llu %s  %3u%% OK\n", s_filesTranscodedCount, clips,
                         clip_name.c_str(), pct);
    }
    if (tail_left)
        report_unwritten_tail(clip_path, stem, frame_count, start, start + total - 1);
    if (clip) clip->Release();
    return !tail_left;
}

namespace {

template <typename T>
void release(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

}  // namespace

void BmdStringToStdString(CFStringRef str, std::string& out) {
    out.clear();
    if (!str) return;
    const CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(str), kCFStringEncodingUTF8);
    if (max == kCFNotFound) return;
    std::vector<char> buffer(static_cast<std::size_t>(max) + 1);
    if (CFStringGetCString(str, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8))
        out = buffer.data();
}

void VariantToStdString(const Variant& variant, std::string& out) {
    out.clear();
    if (variant.vt == blackmagicRawVariantTypeString) BmdStringToStdString(variant.str, out);
}

unsigned percent_done(std::uint64_t done, std::uint64_t total) {
    if (total == 0) return 0;
    return static_cast<unsigned>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
}

namespace {

// A part that started fewer threads than it asked for says so once, as
// the program's other warnings are said.
void warn_of_shortfall(std::string_view message) {
    std::fprintf(stderr, "Warning: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
}

int run_transcoder(int argc, char** argv);

}  // namespace

int run(int argc, char** argv) {
    workers::set_shortfall_report(warn_of_shortfall);
    try {
        return run_transcoder(argc, argv);
    } catch (const std::bad_alloc&) {
        // Outside a clip's frames (those end their clip as failed): the
        // command line, the set-up or the closing lines. Said without
        // allocating.
        std::fflush(stdout);
        const char* step = memory_step::current();
        std::fprintf(stderr, "Error: out of memory (%s)\n", step ? step : "quellmark");
        std::fflush(stderr);
        return 1;
    }
}

namespace {

int run_transcoder(int argc, char** argv) {
    if (argc < 2) {
        print_usage(stdout);
        return 1;
    }
    const memory_step::Scope step("set-up");
    bool list_compressions = false;
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (read_command_line(args, list_compressions) == CommandLine::Refused) {
        if (list_compressions) {
            braw::PrintCompressionList(stdout);
        } else {
            braw::PrintErrors(stderr);
            print_usage(stdout);
        }
        return 1;
    }

    if (!s_quiet) std::fprintf(stderr, "Default thread count %d\n", Imf::globalThreadCount());
    // The writer threads are the parallelism (next to the SDK's own): a pool
    // of OpenEXR's inside each write would nest one pool in the other and
    // cost a hand-off per scan-line block. Without threads OpenEXR works in
    // the calling thread.
    Imf::setGlobalThreadCount(0);
    for (auto& slot : s_decodeBuffers) slot.in_use.store(false);

    CameraCodecCallback callback;
    IBlackmagicRawFactory* factory = CreateFactory();
    IBlackmagicRaw* codec = nullptr;
    IBlackmagicRawConfiguration* configuration = nullptr;
    IBlackmagicRawConfigurationEx* configurationEx = nullptr;
    BlackmagicRawPipeline pipeline = 0;
    bool setup_ok = false;
    bool setup_queued = true;
    if (!factory) {
        braw::SetError("Failed to create IBlackmagicRawFactory!");
    } else if (FAILED(factory->CreateCodec(&codec)) || !codec) {
        codec = nullptr;
        braw::SetError("Failed to create IBlackmagicRaw!");
    } else if (FAILED(codec->QueryInterface(IID_IBlackmagicRawConfiguration,
                                            reinterpret_cast<void**>(&configuration))) ||
               !configuration) {
        configuration = nullptr;
        braw::SetError("Failed to get IBlackmagicRawConfiguration!");
    } else if (FAILED(configuration->GetPipeline(&pipeline, &pipelineContext, &pipelineCommandQueue))) {
        braw::SetError("Failed to get pipeline parameters!");
    } else if (FAILED(configuration->SetCPUThreads(16))) {
        braw::SetError("Failed SetCPUThreads!");
    } else if (FAILED(codec->SetCallback(&callback))) {
        braw::SetError("Failed to set IBlackmagicRawCallback!");
    } else {
        setup_queued = false;
        if (codec->QueryInterface(IID_IBlackmagicRawConfigurationEx, reinterpret_cast<void**>(&configurationEx)) !=
                S_OK ||
            !configurationEx) {
            configurationEx = nullptr;
            std::fprintf(stderr, "Failed to get IBlackmagicRawConfigurationEx!\n");
        } else if (configurationEx->GetResourceManager(&resourceManager) != S_OK || !resourceManager) {
            resourceManager = nullptr;
            std::fprintf(stderr, "Failed to get IBlackmagicRawResourceManager!\n");
        } else {
            setup_ok = true;
        }
    }

    bool any_failed = false;
    // A clip that goes on past the frames a run writes: not a failure (the
    // next clips still run, and no three-in-a-row count), but the run did
    // not write all it was given, and its status says so.
    bool tail_left = false;
    if (!setup_ok) {
        if (setup_queued) braw::PrintErrors(stderr);
        any_failed = true;
    } else {
        starttime = Clock::now();
        if (!s_quiet)
            std::fprintf(stderr, "Transcoding %llu file%s from folder %s\n",
                         static_cast<unsigned long long>(s_brawFiles.size()), s_brawFiles.size() == 1 ? "" : "s",
                         s_brawFolder.c_str());
        const memory_step::Scope transcoding("transcoding");
        WriterPool writers(firstring);
        int failed_in_a_row = 0;
        for (const std::string& clip : s_brawFiles) {
            braw::ClearErrors();
            if (FAILED(codec->PreparePipeline(pipeline, pipelineContext, pipelineCommandQueue, nullptr)))
                braw::SetError("Failed to clear cached resources");
            else if (!ProcessBrawFile(codec, clip, writers))
                tail_left = true;
            if (braw::HasError()) {
                // Quiet runs print no summary line: the errors name their clip.
                if (s_quiet) std::fprintf(stderr, "Clip %s failed:\n", (s_brawFolder + clip).c_str());
                braw::PrintErrors(stderr);
                braw::ClearErrors();
                any_failed = true;
                if (++failed_in_a_row == 3) {
                    std::fprintf(stderr, "Transcoding aborted due to error count\n");
                    break;
                }
            } else {
                failed_in_a_row = 0;
            }
        }
        const double elapsed =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - starttime).count()) /
            1e9;
        if (!s_quiet) {
            const std::uint64_t frames = s_framesDecodedCount.load();
            // A run that decoded nothing, or took no measurable time, has a rate of 0.
            const double fps = frames > 0 && elapsed > 0.0 ? static_cast<double>(frames) / elapsed : 0.0;
            std::fprintf(stderr, "\n*************** elapsed secs %.1f %.1f fps\n\n\n", elapsed, fps);
            std::fflush(stderr);
        }
        braw::PrintErrors(stderr);
    }
    const bool still_queued = braw::HasError();

    if (codec) codec->FlushJobs();
    for (auto& slot : s_decodeBuffers) {
        if (slot.host_copy && resourceManager)
            resourceManager->ReleaseResource(nullptr, nullptr, slot.host_copy, blackmagicRawResourceTypeBufferCPU);
        slot.host_copy = nullptr;
        slot.host_copy_size = 0;
    }
    release(resourceManager);
    release(configurationEx);
    release(codec);
    release(configuration);
    release(factory);
    return (any_failed || still_queued || tail_left) ? 1 : 0;
}

}  // namespace

}  // namespace quellmark
