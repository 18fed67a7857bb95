// Stand-in for the camera RAW SDK: decodes the project's clip format on worker
// threads of its own and calls the program back as the vendor's SDK does.
//
// Set-up failures are switched on by the environment variable BRAW_SDK_FAULTS,
// a comma-separated list read only by this layer: "search" (the default
// search finds no SDK), "path" (nor does the explicit folder), "codec",
// "config", "pipeline", "cputhreads", "callback", "configex", "resmgr",
// "prepare". BRAW_SDK_JITTER_US=N makes every worker sleep a random 0..N
// microseconds before each job, to vary the interleaving of callbacks.
// Per-clip and per-frame failures come from fault bits in the clip file.
#include "braw/sdk/raw_sdk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "braw/sdk/clip_format.hpp"
#include "core/cpu_count.hpp"
#include "core/exe_path.hpp"
#include "core/large_buffer.hpp"
#include "core/workers.hpp"

const REFIID_t IID_IBlackmagicRawConfiguration = {{0x51, 0x2e, 0x0b, 0x6c, 0x91, 0x3f, 0x4a, 0x07, 0x8d, 0x1e, 0x23,
                                                   0x90, 0x6a, 0x11, 0x4c, 0x01}};
const REFIID_t IID_IBlackmagicRawConfigurationEx = {{0x51, 0x2e, 0x0b, 0x6c, 0x91, 0x3f, 0x4a, 0x07, 0x8d, 0x1e,
                                                     0x23, 0x90, 0x6a, 0x11, 0x4c, 0x02}};
const REFIID_t IID_IBlackmagicRawClipProcessingAttributes = {{0x51, 0x2e, 0x0b, 0x6c, 0x91, 0x3f, 0x4a, 0x07, 0x8d,
                                                              0x1e, 0x23, 0x90, 0x6a, 0x11, 0x4c, 0x03}};
const REFIID_t IID_IBlackmagicRawFrameProcessingAttributes = {{0x51, 0x2e, 0x0b, 0x6c, 0x91, 0x3f, 0x4a, 0x07, 0x8d,
                                                               0x1e, 0x23, 0x90, 0x6a, 0x11, 0x4c, 0x04}};

HRESULT VariantInit(Variant* v) {
    if (!v) return E_POINTER;
    std::memset(static_cast<void*>(v), 0, sizeof(Variant));
    v->vt = blackmagicRawVariantTypeEmpty;
    return S_OK;
}

HRESULT VariantClear(Variant* v) {
    if (!v) return E_POINTER;
    if (v->vt == blackmagicRawVariantTypeString && v->str) CFRelease(v->str);
    return VariantInit(v);
}

namespace {

std::atomic<long> g_live_objects{0};

struct Settings {
    std::set<std::string> faults;
    unsigned jitter_us = 0;
    bool fault(const char* name) const { return faults.count(name) != 0; }
};

Settings read_settings() {
    Settings s;
    if (const char* f = std::getenv("BRAW_SDK_FAULTS")) {
        std::stringstream in(f);
        std::string token;
        while (std::getline(in, token, ','))
            if (!token.empty()) s.faults.insert(token);
    }
    if (const char* j = std::getenv("BRAW_SDK_JITTER_US")) s.jitter_us = static_cast<unsigned>(std::strtoul(j, nullptr, 10));
    return s;
}

// Reference counting shared by every object of the layer.
template <class Interface>
class Object : public Interface {
public:
    Object() { g_live_objects.fetch_add(1); }
    ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
    ULONG Release() override {
        const ULONG left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete this;
        return left;
    }
    HRESULT QueryInterface(REFIID, void** out) override {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }

protected:
    ~Object() override { g_live_objects.fetch_sub(1); }

private:
    std::atomic<ULONG> refs_{1};
};

// A job the workers run; the layer holds a reference while it is queued.
struct Runnable {
    virtual void run() = 0;
    virtual void release_from_queue() = 0;
    virtual ~Runnable() = default;
};

using SampleBuffer = std::unique_ptr<float[], large_buffer::Deleter>;

// Worker threads and the job queue of one codec.
class Engine {
public:
    explicit Engine(Settings s) : settings_(std::move(s)) { pool_.reserve(kPooledBuffers); }

    const Settings& settings() const { return settings_; }

    void set_threads(unsigned n) {
        std::lock_guard lock(mutex_);
        thread_count_ = n;
    }
    unsigned threads() {
        std::lock_guard lock(mutex_);
        return thread_count_;
    }
    void set_callback(IBlackmagicRawCallback* cb) { callback_.store(cb); }

    // Sample buffers are reused from frame to frame: a fresh 25 MB buffer per
    // HD frame would cost more in page faults and clearing than the decode.
    // They are mappings of their own in huge pages, so the first frames do
    // not pay a page fault per 4 KiB either.
    SampleBuffer take_buffer(std::size_t samples, std::size_t& capacity) {
        {
            std::lock_guard lock(mutex_);
            for (auto it = pool_.begin(); it != pool_.end(); ++it) {
                if (it->second < samples) continue;
                auto buffer = std::move(it->first);
                capacity = it->second;
                pool_.erase(it);
                return buffer;
            }
        }
        if (samples > SIZE_MAX / sizeof(float)) throw std::bad_alloc();
        SampleBuffer buffer(static_cast<float*>(large_buffer::allocate(samples * sizeof(float))));
        if (!buffer) throw std::bad_alloc();
        capacity = samples;
        return buffer;
    }
    // Called from an image's destructor: it may not throw, so the pool's
    // room is reserved when the engine is made and a buffer beyond it is
    // freed.
    void give_buffer(SampleBuffer buffer, std::size_t capacity) noexcept {
        if (!buffer) return;
        std::lock_guard lock(mutex_);
        // The pool never holds more than were in use at once (frames in
        // flight, and images a program still holds after their callback);
        // the cap only bounds a program that holds very many.
        if (pool_.size() < kPooledBuffers) pool_.emplace_back(std::move(buffer), capacity);
    }
    IBlackmagicRawCallback* callback() const { return callback_.load(); }

    // Queues a job for the workers, started at the first job. When the
    // system refuses some of them, the engine goes on with those that
    // started; when it refuses them all, every job runs on the thread that
    // submits it, before submit returns, callbacks included.
    HRESULT submit(Runnable* job) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return E_FAIL;
            if (!started_) start_workers();
            if (!workers_.empty()) {
                queue_.push_back(job);
                ++outstanding_;
                work_cv_.notify_one();
                return S_OK;
            }
        }
        run_job(job);
        return S_OK;
    }

    // Calls fn(i) for every i in [0, n) on the workers and the calling
    // worker, and returns when all are done: a frame is decoded by several
    // threads, as the vendor's SDK decodes one. Pieces are claimed from a
    // counter, so the caller finishes them alone when no worker is free (or
    // the engine is stopping); a helper that starts after every piece is
    // claimed only drops its reference to the shared state.
    void parallel(std::size_t n, const std::function<void(std::size_t)>& fn) {
        struct State {
            std::atomic<std::size_t> next{0};
            std::size_t done = 0; // guarded by mutex
            std::size_t n = 0;
            const std::function<void(std::size_t)>* fn = nullptr;
            std::mutex mutex;
            std::condition_variable all_done;
            void run() {
                for (;;) {
                    const std::size_t i = next.fetch_add(1);
                    if (i >= n) return;
                    (*fn)(i);
                    std::lock_guard lock(mutex);
                    if (++done == n) all_done.notify_all();
                }
            }
        };
        struct Helper final : Runnable {
            explicit Helper(std::shared_ptr<State> s) : state(std::move(s)) {}
            void run() override { state->run(); }
            void release_from_queue() override { delete this; }
            std::shared_ptr<State> state;
        };
        auto state = std::make_shared<State>();
        state->n = n;
        state->fn = &fn;
        const std::size_t helpers = n > 1 ? std::min<std::size_t>(n - 1, threads()) : 0;
        // Helpers are a speed-up only: one that cannot be made or queued
        // for want of memory leaves its pieces to the others. Nothing may
        // leave here before every piece is done, since the helpers queued
        // call `fn`, which lives in the caller's frame.
        for (std::size_t h = 0; h < helpers; ++h) {
            Helper* helper = nullptr;
            try {
                helper = new Helper(state);
                if (submit(helper) != S_OK) {
                    delete helper;
                    break;
                }
            } catch (const std::bad_alloc&) {
                delete helper;
                break;
            }
        }
        state->run();
        std::unique_lock lock(state->mutex);
        state->all_done.wait(lock, [&] { return state->done == state->n; });
    }

    void flush() {
        std::unique_lock lock(mutex_);
        idle_cv_.wait(lock, [this] { return outstanding_ == 0; });
    }

    // Finishes the queued jobs and ends the workers. Called by the codec's
    // last release, on the program's thread.
    void shutdown() {
        flush();
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            workers.swap(workers_);
        }
        work_cv_.notify_all();
        for (auto& t : workers) t.join();
    }

private:
    // Called once, with the lock held. A shortfall is said once, through
    // the program's report (the stand-in has no output of its own).
    void start_workers() {
        started_ = true;
        const unsigned n = std::max(2u, thread_count_);
        const int refused = workers::start_threads(workers_, n, [this](std::size_t i) {
            return [this, i] { work(static_cast<unsigned>(i)); };
        });
        if (workers_.size() == n) return;
        const auto got = static_cast<unsigned>(workers_.size());
        char line[192];
        const int len =
            got == 0 ? std::snprintf(line, sizeof line,
                                     "the RAW decoder started 0 of %u threads (%s); it decodes on the calling thread",
                                     n, std::strerror(refused))
                     : std::snprintf(line, sizeof line, "the RAW decoder started %u of %u threads (%s); going on with %u",
                                     got, n, std::strerror(refused), got);
        const std::string_view text(line, len < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(len), sizeof line - 1));
        workers::report_shortfall(text);
    }

    // One job, its callback's exceptions kept from leaving the thread.
    static void run_job(Runnable* job) {
        // The jobs report their own failures; this only keeps a throwing
        // callback from ending the process from a thread it does not own.
        try {
            job->run();
        } catch (...) {
        }
        job->release_from_queue();
    }

    void work(unsigned seed) {
        std::minstd_rand rng(seed * 7919u + 17u);
        for (;;) {
            Runnable* job = nullptr;
            {
                std::unique_lock lock(mutex_);
                work_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                if (queue_.empty()) return;
                job = queue_.front();
                queue_.pop_front();
            }
            if (settings_.jitter_us > 0)
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % (settings_.jitter_us + 1)));
            run_job(job);
            {
                std::lock_guard lock(mutex_);
                if (--outstanding_ == 0) idle_cv_.notify_all();
            }
        }
    }

    Settings settings_;
    std::mutex mutex_;
    std::condition_variable work_cv_, idle_cv_;
    std::deque<Runnable*> queue_;
    std::vector<std::thread> workers_;
    static constexpr std::size_t kPooledBuffers = 16;
    std::vector<std::pair<SampleBuffer, std::size_t>> pool_;
    std::size_t outstanding_ = 0;
    unsigned thread_count_ = std::max(2u, cpu_count::usable());
    bool started_ = false;  // the workers were started (as many as could be)
    bool stopping_ = false;
    std::atomic<IBlackmagicRawCallback*> callback_{nullptr};
};

// The open clip file, shared by the clip and its frames and jobs so that a
// job may outlive the program's reference to the clip.
struct ClipFile {
    int fd = -1;
    clip_format::Header header;
    // Checked against the file's length when the clip was opened, so that
    // every record offset and sample count below fits the file.
    std::uint64_t record_size = 0;
    std::uint64_t samples = 0;
    ~ClipFile() {
        if (fd >= 0) ::close(fd);
    }
    std::uint64_t record_offset(std::uint64_t index) const {
        return clip_format::kHeaderSize + index * record_size;
    }
};

bool read_exact(int fd, void* buf, std::size_t size, std::size_t offset) {
    auto* p = static_cast<unsigned char*>(buf);
    while (size > 0) {
        const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

CFStringRef make_string(const std::string& s) { return CFStringCreateWithCString(kCFAllocatorDefault, s.c_str(), kCFStringEncodingUTF8); }

std::string to_std(CFStringRef s) {
    if (!s) return {};
    const CFIndex max = CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8);
    std::vector<char> buf(static_cast<std::size_t>(max) + 1);
    if (!CFStringGetCString(s, buf.data(), static_cast<CFIndex>(buf.size()), kCFStringEncodingUTF8)) return {};
    return buf.data();
}

unsigned scale_divisor(BlackmagicRawResolutionScale s) {
    switch (s) {
        case blackmagicRawResolutionScaleFull: return 1;
        case blackmagicRawResolutionScaleHalf: return 2;
        case blackmagicRawResolutionScaleQuarter: return 4;
        case blackmagicRawResolutionScaleEighth: return 8;
        default: return 0;
    }
}

class ProcessedImage final : public Object<IBlackmagicRawProcessedImage> {
public:
    explicit ProcessedImage(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
    ~ProcessedImage() override { engine_->give_buffer(std::move(pixels), capacity); }

    SampleBuffer pixels;
    std::size_t capacity = 0;  // floats the buffer holds
    std::size_t samples = 0;   // floats of this image
    std::uint32_t width = 0, height = 0;
    BlackmagicRawResourceType type = blackmagicRawResourceTypeBufferCPU;
    bool query_fails = false;

    HRESULT GetWidth(std::uint32_t* w) override {
        if (!w) return E_POINTER;
        if (query_fails) return E_FAIL;
        *w = width;
        return S_OK;
    }
    HRESULT GetHeight(std::uint32_t* h) override {
        if (!h) return E_POINTER;
        *h = height;
        return S_OK;
    }
    HRESULT GetResource(void** r) override {
        if (!r) return E_POINTER;
        *r = pixels.get();
        return S_OK;
    }
    HRESULT GetResourceType(BlackmagicRawResourceType* t) override {
        if (!t) return E_POINTER;
        *t = type;
        return S_OK;
    }
    HRESULT GetResourceFormat(BlackmagicRawResourceFormat* f) override {
        if (!f) return E_POINTER;
        *f = blackmagicRawResourceFormatRGBF32;
        return S_OK;
    }
    HRESULT GetResourceSizeBytes(std::uint32_t* size) override {
        if (!size) return E_POINTER;
        *size = static_cast<std::uint32_t>(samples * sizeof(float));
        return S_OK;
    }

private:
    std::shared_ptr<Engine> engine_;
};

class Frame;

class Job : public Object<IBlackmagicRawJob>, public Runnable {
public:
    explicit Job(std::shared_ptr<Engine> engine, bool submit_fails)
        : engine_(std::move(engine)), submit_fails_(submit_fails) {}
    HRESULT Submit() override {
        if (submitted_.exchange(true)) return E_FAIL;
        if (submit_fails_) return E_FAIL;
        AddRef();
        const HRESULT r = engine_->submit(this);
        if (FAILED(r)) Release();
        return r;
    }
    HRESULT SetUserData(void* d) override {
        user_data_.store(d);
        return S_OK;
    }
    HRESULT GetUserData(void** d) override {
        if (!d) return E_POINTER;
        *d = user_data_.load();
        return S_OK;
    }
    void release_from_queue() override { Release(); }

protected:
    std::shared_ptr<Engine> engine_;

private:
    bool submit_fails_;
    std::atomic<bool> submitted_{false};
    std::atomic<void*> user_data_{nullptr};
};

class FrameAttributes final : public Object<IBlackmagicRawFrameProcessingAttributes> {
public:
    FrameAttributes(std::uint32_t iso, bool iso_fails) : iso_(iso), iso_fails_(iso_fails) {}
    HRESULT GetFrameAttribute(BlackmagicRawFrameProcessingAttribute a, Variant* v) override {
        if (!v) return E_POINTER;
        if (a != blackmagicRawFrameProcessingAttributeISO) return E_INVALIDARG;
        if (iso_fails_) return E_FAIL;
        VariantClear(v);
        v->vt = blackmagicRawVariantTypeU32;
        v->u32 = iso_;
        return S_OK;
    }

private:
    std::uint32_t iso_;
    bool iso_fails_;
};

class ProcessJob final : public Job {
public:
    ProcessJob(std::shared_ptr<Engine> e, std::shared_ptr<ClipFile> file, std::uint64_t index, std::uint32_t faults,
               unsigned divisor)
        : Job(std::move(e), (faults & clip_format::kProcessSubmitFails) != 0),
          file_(std::move(file)), index_(index), faults_(faults), divisor_(divisor) {}

    void run() override {
        IBlackmagicRawCallback* cb = engine_->callback();
        if (!cb) return;
        if (faults_ & clip_format::kSlowProcess) std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // A failure on a worker thread goes back through the job's result:
        // nothing may leave the thread as an exception.
        ProcessedImage* image = nullptr;
        HRESULT failure = E_FAIL;
        try {
            image = decode();
        } catch (const std::bad_alloc&) {
            failure = E_OUTOFMEMORY;
        } catch (...) {
        }
        if (!image) {
            cb->ProcessComplete(this, failure, nullptr);
            return;
        }
        cb->ProcessComplete(this, S_OK, image);
        image->Release();
    }

private:
    // Reads the frame's samples and scales them down by box averaging.
    ProcessedImage* decode() {
        if (faults_ & clip_format::kProcessFails) return nullptr;
        const auto& h = file_->header;
        const std::size_t samples = file_->samples;
        const unsigned s = divisor_;
        const std::uint32_t ow = std::max<std::uint32_t>(1, h.width / s);
        const std::uint32_t oh = std::max<std::uint32_t>(1, h.height / s);
        if (std::uint64_t(ow) * oh * 3 * sizeof(float) > 0xFFFFFFFFull) return nullptr;
        std::size_t full_capacity = 0;
        auto full = engine_->take_buffer(samples, full_capacity);
        // Bands of whole rows of about 8 MB, read by several workers at once.
        const std::size_t row = std::size_t(h.width) * 3;
        const std::size_t band_rows = std::max<std::size_t>(1, (std::size_t(8) << 20) / (row * sizeof(float)));
        const std::size_t bands = (h.height + band_rows - 1) / band_rows;
        std::atomic<bool> read_ok{true};
        const std::uint64_t start = file_->record_offset(index_) + clip_format::kFramePrefixSize;
        engine_->parallel(bands, [&](std::size_t k) {
            const std::size_t first = k * band_rows * row;
            const std::size_t count = std::min(samples, first + band_rows * row) - first;
            if (!read_exact(file_->fd, full.get() + first, count * sizeof(float), start + first * sizeof(float)))
                read_ok.store(false);
        });
        if (!read_ok.load()) {
            engine_->give_buffer(std::move(full), full_capacity);
            return nullptr;
        }
        auto* image = new ProcessedImage(engine_);
        image->width = ow;
        image->height = oh;
        image->samples = std::size_t(ow) * oh * 3;
        image->query_fails = (faults_ & clip_format::kImageQueryFails) != 0;
        if (faults_ & clip_format::kDeviceMemory) image->type = blackmagicRawResourceTypeBufferCUDA;
        if (s == 1) {
            image->pixels = std::move(full);
            image->capacity = full_capacity;
            return image;
        }
        image->pixels = engine_->take_buffer(image->samples, image->capacity);
        for (std::uint32_t oy = 0; oy < oh; ++oy) {
            const std::uint32_t y1 = std::min(h.height, (oy + 1) * s);
            for (std::uint32_t ox = 0; ox < ow; ++ox) {
                const std::uint32_t x1 = std::min(h.width, (ox + 1) * s);
                for (int c = 0; c < 3; ++c) {
                    float sum = 0.0f;
                    unsigned n = 0;
                    for (std::uint32_t y = oy * s; y < y1; ++y)
                        for (std::uint32_t x = ox * s; x < x1; ++x, ++n)
                            sum += full[(std::size_t(y) * h.width + x) * 3 + c];
                    image->pixels[(std::size_t(oy) * ow + ox) * 3 + c] = sum / static_cast<float>(n);
                }
            }
        }
        engine_->give_buffer(std::move(full), full_capacity);
        return image;
    }

    std::shared_ptr<ClipFile> file_;
    std::uint64_t index_;
    std::uint32_t faults_;
    unsigned divisor_;
};

class Frame final : public Object<IBlackmagicRawFrame> {
public:
    Frame(std::shared_ptr<Engine> e, std::shared_ptr<ClipFile> file, std::uint64_t index, clip_format::FrameInfo info)
        : engine_(std::move(e)), file_(std::move(file)), index_(index), info_(std::move(info)),
          timecode_(make_string(info_.timecode)) {}
    ~Frame() override {
        if (timecode_) CFRelease(timecode_);
    }

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IBlackmagicRawFrameProcessingAttributes || (info_.faults & clip_format::kNoFrameAttributes))
            return E_NOINTERFACE;
        *out = static_cast<IBlackmagicRawFrameProcessingAttributes*>(
            new FrameAttributes(info_.iso, (info_.faults & clip_format::kNoIso) != 0));
        return S_OK;
    }
    HRESULT GetFrameIndex(std::uint64_t* i) override {
        if (!i) return E_POINTER;
        *i = index_;
        return S_OK;
    }
    HRESULT GetTimecode(CFStringRef* tc) override {
        if (!tc) return E_POINTER;
        if ((info_.faults & clip_format::kNoTimecode) || !timecode_) return E_FAIL;
        *tc = timecode_;
        return S_OK;
    }
    HRESULT GetMetadata(CFStringRef key, Variant* v) override {
        if (!key || !v) return E_POINTER;
        if (info_.faults & clip_format::kNoMetadata) return E_FAIL;
        const std::string k = to_std(key);
        const std::string* text = k == "shutter_value" ? &info_.shutter
                                  : k == "focal_length" ? &info_.focal_length
                                  : k == "aperture"     ? &info_.aperture
                                                        : nullptr;
        if (!text) return E_INVALIDARG;
        VariantClear(v);
        // Metadata the camera did not record comes back as an empty variant.
        if (text->empty()) return S_OK;
        v->str = make_string(*text);
        if (!v->str) return E_FAIL;
        v->vt = blackmagicRawVariantTypeString;
        return S_OK;
    }
    HRESULT SetResourceFormat(BlackmagicRawResourceFormat f) override {
        if ((info_.faults & clip_format::kFormatRejected) || f != blackmagicRawResourceFormatRGBF32) return E_INVALIDARG;
        return S_OK;
    }
    HRESULT SetResolutionScale(BlackmagicRawResolutionScale s) override {
        if ((info_.faults & clip_format::kScaleRejected) || scale_divisor(s) == 0) return E_INVALIDARG;
        divisor_ = scale_divisor(s);
        return S_OK;
    }
    HRESULT CreateJobDecodeAndProcessFrame(IBlackmagicRawClipProcessingAttributes*,
                                           IBlackmagicRawFrameProcessingAttributes*, IBlackmagicRawJob** job) override {
        if (!job) return E_POINTER;
        *job = nullptr;
        if (info_.faults & clip_format::kNoProcessJob) return E_FAIL;
        *job = new ProcessJob(engine_, file_, index_, info_.faults, divisor_);
        return S_OK;
    }

private:
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<ClipFile> file_;
    std::uint64_t index_;
    clip_format::FrameInfo info_;
    CFStringRef timecode_;
    unsigned divisor_ = 1;
};

class ReadJob final : public Job {
public:
    ReadJob(std::shared_ptr<Engine> e, std::shared_ptr<ClipFile> file, std::uint64_t index, bool submit_fails)
        : Job(std::move(e), submit_fails), file_(std::move(file)), index_(index) {}

    void run() override {
        IBlackmagicRawCallback* cb = engine_->callback();
        if (!cb) return;
        unsigned char prefix[clip_format::kFramePrefixSize];
        if (!read_exact(file_->fd, prefix, sizeof prefix, file_->record_offset(index_))) {
            cb->ReadComplete(this, E_FAIL, nullptr);
            return;
        }
        // As for processing: a failure here is the job's result.
        Frame* frame = nullptr;
        HRESULT result = S_OK;
        try {
            auto info = clip_format::decode_frame_prefix(prefix);
            if (info.faults & clip_format::kMissing)
                result = E_UNEXPECTED;
            else if (info.faults & clip_format::kReadFails)
                result = E_FAIL;
            else
                frame = new Frame(engine_, file_, index_, std::move(info));
        } catch (const std::bad_alloc&) {
            result = E_OUTOFMEMORY;
        } catch (...) {
            result = E_FAIL;
        }
        if (!frame) {
            cb->ReadComplete(this, result, nullptr);
            return;
        }
        cb->ReadComplete(this, S_OK, frame);
        frame->Release();
    }

private:
    std::shared_ptr<ClipFile> file_;
    std::uint64_t index_;
};

class ClipAttributes final : public Object<IBlackmagicRawClipProcessingAttributes> {
public:
    explicit ClipAttributes(std::uint32_t faults) : faults_(faults) {}
    ~ClipAttributes() override {
        for (auto& v : values_) VariantClear(&v.second);
    }
    HRESULT GetClipAttribute(BlackmagicRawClipProcessingAttribute a, Variant* v) override {
        if (!v) return E_POINTER;
        std::lock_guard lock(mutex_);
        for (auto& [key, value] : values_) {
            if (key != a) continue;
            VariantClear(v);
            *v = value;
            if (v->vt == blackmagicRawVariantTypeString) CFRetain(v->str);
            return S_OK;
        }
        return E_INVALIDARG;
    }
    // The layer keeps the colour settings but returns samples as stored: its
    // clips already hold linear scene values.
    HRESULT SetClipAttribute(BlackmagicRawClipProcessingAttribute a, Variant* v) override {
        if (!v) return E_POINTER;
        std::uint32_t fault = 0;
        if (a == blackmagicRawClipProcessingAttributeGamma) fault = clip_format::kGammaRejected;
        else if (a == blackmagicRawClipProcessingAttributeGamut) fault = clip_format::kGamutRejected;
        else if (a == blackmagicRawClipProcessingAttributePost3DLUTMode) fault = clip_format::kLutModeRejected;
        if (fault == 0 || v->vt != blackmagicRawVariantTypeString || !v->str) return E_INVALIDARG;
        if (faults_ & fault) return E_FAIL;
        std::lock_guard lock(mutex_);
        Variant copy;
        VariantInit(&copy);
        copy.vt = blackmagicRawVariantTypeString;
        copy.str = static_cast<CFStringRef>(CFRetain(v->str));
        for (auto& [key, value] : values_) {
            if (key == a) {
                VariantClear(&value);
                value = copy;
                return S_OK;
            }
        }
        values_.emplace_back(a, copy);
        return S_OK;
    }

private:
    std::uint32_t faults_;
    std::mutex mutex_;
    std::vector<std::pair<std::uint32_t, Variant>> values_;
};

class Clip final : public Object<IBlackmagicRawClip> {
public:
    Clip(std::shared_ptr<Engine> e, std::shared_ptr<ClipFile> f) : engine_(std::move(e)), file_(std::move(f)) {}

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid != IID_IBlackmagicRawClipProcessingAttributes ||
            (file_->header.faults & clip_format::kNoProcessingAttributes))
            return E_NOINTERFACE;
        std::lock_guard lock(mutex_);
        if (!attributes_) attributes_ = new ClipAttributes(file_->header.faults);
        attributes_->AddRef();
        *out = static_cast<IBlackmagicRawClipProcessingAttributes*>(attributes_);
        return S_OK;
    }
    ~Clip() override {
        if (attributes_) attributes_->Release();
    }
    HRESULT GetWidth(std::uint32_t* w) override {
        if (!w) return E_POINTER;
        *w = file_->header.width;
        return S_OK;
    }
    HRESULT GetHeight(std::uint32_t* h) override {
        if (!h) return E_POINTER;
        *h = file_->header.height;
        return S_OK;
    }
    HRESULT GetFrameRate(float* r) override {
        if (!r) return E_POINTER;
        if (file_->header.faults & clip_format::kNoFrameRate) return E_FAIL;
        *r = file_->header.frame_rate;
        return S_OK;
    }
    HRESULT GetFrameCount(std::uint64_t* c) override {
        if (!c) return E_POINTER;
        if (file_->header.faults & clip_format::kNoFrameCount) return E_FAIL;
        *c = file_->header.frame_count;
        return S_OK;
    }
    HRESULT CreateJobReadFrame(std::uint64_t index, IBlackmagicRawJob** job) override {
        if (!job) return E_POINTER;
        *job = nullptr;
        if (index >= file_->header.frame_count) return E_INVALIDARG;
        // The frame's own fault bits decide whether a job can be made for it.
        unsigned char faults[4];
        if (!read_exact(file_->fd, faults, 4, file_->record_offset(index))) return E_FAIL;
        const std::uint32_t bits = clip_format::detail::get32(faults);
        if (bits & clip_format::kNoReadJob) return E_FAIL;
        *job = new ReadJob(engine_, file_, index, (bits & clip_format::kReadSubmitFails) != 0);
        return S_OK;
    }

private:
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<ClipFile> file_;
    std::mutex mutex_;
    ClipAttributes* attributes_ = nullptr;
};

class ResourceManager final : public Object<IBlackmagicRawResourceManager> {
public:
    HRESULT CreateResource(void*, void*, std::uint32_t size, BlackmagicRawResourceType type, BlackmagicRawResourceUsage,
                           void** resource) override {
        if (!resource) return E_POINTER;
        *resource = nullptr;
        if (type != blackmagicRawResourceTypeBufferCPU && type != blackmagicRawResourceTypeBufferCUDA) return E_INVALIDARG;
        // Device buffers of this layer live in host memory too.
        *resource = std::malloc(size == 0 ? 1 : size);
        return *resource ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT ReleaseResource(void*, void*, void* resource, BlackmagicRawResourceType) override {
        std::free(resource);
        return S_OK;
    }
    // Copies complete before the call returns, asynchronous or not.
    HRESULT CopyResource(void*, void*, void* src, BlackmagicRawResourceType, void* dst, BlackmagicRawResourceType,
                         std::uint32_t size, bool) override {
        if (!src || !dst) return E_POINTER;
        std::memcpy(dst, src, size);
        return S_OK;
    }
};

// Stand-ins for a pipeline's context and command queue: opaque non-null
// handles that the CPU pipeline never dereferences.
int g_cpu_context_tag, g_cpu_queue_tag;

class Configuration final : public Object<IBlackmagicRawConfiguration> {
public:
    explicit Configuration(std::shared_ptr<Engine> e) : engine_(std::move(e)) {}
    HRESULT GetPipeline(BlackmagicRawPipeline* p, void** context, void** queue) override {
        if (!p || !context || !queue) return E_POINTER;
        if (engine_->settings().fault("pipeline")) return E_FAIL;
        *p = blackmagicRawPipelineCPU;
        *context = &g_cpu_context_tag;
        *queue = &g_cpu_queue_tag;
        return S_OK;
    }
    HRESULT SetCPUThreads(std::uint32_t n) override {
        if (engine_->settings().fault("cputhreads") || n == 0) return E_INVALIDARG;
        engine_->set_threads(n);
        return S_OK;
    }
    HRESULT GetCPUThreads(std::uint32_t* n) override {
        if (!n) return E_POINTER;
        *n = engine_->threads();
        return S_OK;
    }

private:
    std::shared_ptr<Engine> engine_;
};

class ConfigurationEx final : public Object<IBlackmagicRawConfigurationEx> {
public:
    explicit ConfigurationEx(std::shared_ptr<Engine> e) : engine_(std::move(e)) {}
    HRESULT GetResourceManager(IBlackmagicRawResourceManager** m) override {
        if (!m) return E_POINTER;
        *m = nullptr;
        if (engine_->settings().fault("resmgr")) return E_FAIL;
        *m = new ResourceManager;
        return S_OK;
    }

private:
    std::shared_ptr<Engine> engine_;
};

class Codec final : public Object<IBlackmagicRaw> {
public:
    explicit Codec(Settings s) : engine_(std::make_shared<Engine>(std::move(s))) {}
    ~Codec() override { engine_->shutdown(); }

    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (iid == IID_IBlackmagicRawConfiguration) {
            if (engine_->settings().fault("config")) return E_NOINTERFACE;
            *out = static_cast<IBlackmagicRawConfiguration*>(new Configuration(engine_));
            return S_OK;
        }
        if (iid == IID_IBlackmagicRawConfigurationEx) {
            if (engine_->settings().fault("configex")) return E_NOINTERFACE;
            *out = static_cast<IBlackmagicRawConfigurationEx*>(new ConfigurationEx(engine_));
            return S_OK;
        }
        return E_NOINTERFACE;
    }
    HRESULT OpenClip(CFStringRef name, IBlackmagicRawClip** clip) override {
        if (!name || !clip) return E_POINTER;
        *clip = nullptr;
        auto file = std::make_shared<ClipFile>();
        const std::string path = to_std(name);
        file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (file->fd < 0) return E_FAIL;
        unsigned char header[clip_format::kHeaderSize];
        struct stat st {};
        if (!read_exact(file->fd, header, sizeof header, 0) || !clip_format::decode_header(header, file->header) ||
            ::fstat(file->fd, &st) != 0 || file->header.width == 0 || file->header.height == 0)
            return E_FAIL;
        // Every frame record must be there: a cut file is not a clip, nor is
        // a header whose sizes do not fit 64 bits.
        const auto& h = file->header;
        const auto need = clip_format::clip_size(h);
        if (!need || st.st_size < 0 || *need > static_cast<std::uint64_t>(st.st_size)) return E_FAIL;
        file->record_size = *clip_format::frame_record_size(h);
        file->samples = *clip_format::frame_samples(h);
        *clip = new Clip(engine_, std::move(file));
        return S_OK;
    }
    HRESULT SetCallback(IBlackmagicRawCallback* cb) override {
        if (engine_->settings().fault("callback")) return E_FAIL;
        engine_->set_callback(cb);
        return S_OK;
    }
    HRESULT PreparePipeline(BlackmagicRawPipeline p, void*, void*, void* userData) override {
        if (engine_->settings().fault("prepare") || p != blackmagicRawPipelineCPU) return E_FAIL;
        if (auto* cb = engine_->callback()) cb->PreparePipelineComplete(userData, S_OK);
        return S_OK;
    }
    HRESULT FlushJobs() override {
        engine_->flush();
        return S_OK;
    }

private:
    std::shared_ptr<Engine> engine_;
};

class Factory final : public Object<IBlackmagicRawFactory> {
public:
    explicit Factory(Settings s) : settings_(std::move(s)) {}
    HRESULT CreateCodec(IBlackmagicRaw** codec) override {
        if (!codec) return E_POINTER;
        *codec = nullptr;
        if (settings_.fault("codec")) return E_FAIL;
        *codec = new Codec(settings_);
        return S_OK;
    }

private:
    Settings settings_;
};

}  // namespace

// The decoder is linked into the program, so the search succeeds when the
// program's own location can be established: that is where the SDK would be
// looked for first.
IBlackmagicRawFactory* CreateBlackmagicRawFactoryInstance() {
    Settings s = read_settings();
    if (s.fault("search")) return nullptr;
    if (!exe_path::current()) return nullptr;
    return new Factory(std::move(s));
}

// The SDK is taken from the given folder when that folder exists.
IBlackmagicRawFactory* CreateBlackmagicRawFactoryInstanceFromPath(CFStringRef loadPath) {
    Settings s = read_settings();
    if (s.fault("path") || !loadPath) return nullptr;
    struct stat st {};
    const std::string folder = to_std(loadPath);
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
    return new Factory(std::move(s));
}

namespace raw_sdk {
long live_objects() { return g_live_objects.load(); }
}  // namespace raw_sdk
