/*
 * Declares the reference-counted interfaces, result codes, four-character attribute codes and
 * tagged variant through which the transcoder drives the camera RAW decoder. A factory creates a
 * codec, the codec opens clips, and a clip creates read jobs. The callback's ReadComplete receives
 * the frame, the frame creates a decode-and-process job, and ProcessComplete delivers the
 * processed image with its size and resource pointer. Every object is counted through IUnknown and
 * ended by Release, never by delete. Configuration and attribute interfaces are reached through
 * QueryInterface with the IIDs declared here.
 */
#pragma once
// The camera RAW SDK's programming interface as the transcoder uses it:
// COM-style reference-counted interfaces, four-character attribute codes,
// typed variants and result codes. On macOS the vendor's framework provides
// them; this build links a stand-in that decodes the project's own clip format
// (braw/sdk/clip_format.hpp). Only what the transcoder relies on is offered.
#include <cstdint>

#include "braw/sdk/cf_string.hpp"

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;

// Both are non-negative, so SUCCEEDED holds for S_FALSE as well as S_OK; a caller that must tell
// them apart compares with S_OK.
inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
// The failure codes are written as unsigned literals because they exceed the signed 32-bit range;
// once cast, the top bit makes each one negative, which is what FAILED tests.
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80000001u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
// A frame the SDK could not read (missing from the clip).
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);

// Only the sign is tested, so any non-negative code counts as success and any code with the top
// bit set counts as failure.
inline constexpr bool SUCCEEDED(HRESULT r) { return r >= 0; }
inline constexpr bool FAILED(HRESULT r) { return r < 0; }

// A four-character code, first character in the most significant byte.
constexpr std::uint32_t FourCC(const char (&c)[5]) {
    // Each character goes through uint8_t before shifting, so a byte above 127 cannot sign-extend
    // into the higher bytes. For example "gama" gives 0x67616D61. The array bound of 5 makes the
    // argument a literal of exactly four characters plus its terminator, and the terminator is
    // never read.
    return std::uint32_t(std::uint8_t(c[0])) << 24 | std::uint32_t(std::uint8_t(c[1])) << 16 |
           std::uint32_t(std::uint8_t(c[2])) << 8 | std::uint32_t(std::uint8_t(c[3]));
}

// A 16-byte interface identifier; the defaulted equality compares the array element by element, so
// two identifiers are equal only when all 16 bytes match.
struct REFIID_t {
    std::uint8_t bytes[16];
    friend bool operator==(const REFIID_t&, const REFIID_t&) = default;
};
using REFIID = const REFIID_t&;

// Clip attributes (given as text variants).
using BlackmagicRawClipProcessingAttribute = std::uint32_t;
inline constexpr BlackmagicRawClipProcessingAttribute blackmagicRawClipProcessingAttributeGamma = FourCC("gama");
inline constexpr BlackmagicRawClipProcessingAttribute blackmagicRawClipProcessingAttributeGamut = FourCC("gamt");
inline constexpr BlackmagicRawClipProcessingAttribute blackmagicRawClipProcessingAttributePost3DLUTMode = FourCC("lutm");
// Frame attributes.
using BlackmagicRawFrameProcessingAttribute = std::uint32_t;
inline constexpr BlackmagicRawFrameProcessingAttribute blackmagicRawFrameProcessingAttributeISO = FourCC("fiso");
// Image layouts and places.
using BlackmagicRawResourceFormat = std::uint32_t;
// The only output layout declared: three 32-bit floats per pixel, going by its code.
inline constexpr BlackmagicRawResourceFormat blackmagicRawResourceFormatRGBF32 = FourCC("f32s");
using BlackmagicRawResolutionScale = std::uint32_t;
inline constexpr BlackmagicRawResolutionScale blackmagicRawResolutionScaleFull = FourCC("full");
inline constexpr BlackmagicRawResolutionScale blackmagicRawResolutionScaleHalf = FourCC("half");
inline constexpr BlackmagicRawResolutionScale blackmagicRawResolutionScaleQuarter = FourCC("qrtr");
inline constexpr BlackmagicRawResolutionScale blackmagicRawResolutionScaleEighth = FourCC("eith");
using BlackmagicRawResourceType = std::uint32_t;
inline constexpr BlackmagicRawResourceType blackmagicRawResourceTypeBufferCPU = FourCC("cpub");
inline constexpr BlackmagicRawResourceType blackmagicRawResourceTypeBufferCUDA = FourCC("cudb");
using BlackmagicRawResourceUsage = std::uint32_t;
inline constexpr BlackmagicRawResourceUsage blackmagicRawResourceUsageReadCPUWriteCPU = FourCC("cwcr");
using BlackmagicRawPipeline = std::uint32_t;
inline constexpr BlackmagicRawPipeline blackmagicRawPipelineCPU = FourCC("cpub");

// Typed values.
using BlackmagicRawVariantType = std::uint32_t;
inline constexpr BlackmagicRawVariantType blackmagicRawVariantTypeEmpty = 0;
inline constexpr BlackmagicRawVariantType blackmagicRawVariantTypeU8 = 1;
inline constexpr BlackmagicRawVariantType blackmagicRawVariantTypeS16 = 2;
inline constexpr BlackmagicRawVariantType blackmagicRawVariantTypeU16 = 3;
inline constexpr BlackmagicRawVariantType blackmagicRawVariantTypeS32 = 4;
inline constexpr BlackmagicRawVariantType blackmagicRawVariantTypeU32 = 5;
inline constexpr BlackmagicRawVariantType blackmagicRawVariantTypeFloat32 = 6;
inline constexpr BlackmagicRawVariantType blackmagicRawVariantTypeString = 7;
inline constexpr BlackmagicRawVariantType blackmagicRawVariantTypeFloat64 = 9;

// vt says which union member is live; only that member may be read. An empty variant (type 0)
// holds nothing.
struct Variant {
    BlackmagicRawVariantType vt;
    union {
        std::uint8_t u8;
        std::int16_t s16;
        std::uint16_t u16;
        std::int32_t s32;
        std::uint32_t u32;
        float f32;
        double f64;
        CFStringRef str;  // owned by the variant; VariantClear releases it
    };
};

// A variant handed to GetMetadata or GetClipAttribute must first go through VariantInit, and each
// filled variant must go through VariantClear afterwards, or an owned string is never released.
HRESULT VariantInit(Variant* v);
HRESULT VariantClear(Variant* v);

// AddRef and Release return the resulting reference count, as in COM; an object ends when its last
// reference is released.
struct IUnknown {
    virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;

protected:
    // Protected so that no caller can delete an object through an interface pointer; Release is
    // the only way to end one.
    virtual ~IUnknown() = default;
};

// Declared ahead so the interfaces below can name one another regardless of their order.
struct IBlackmagicRaw;
struct IBlackmagicRawClip;
struct IBlackmagicRawFrame;
struct IBlackmagicRawJob;
struct IBlackmagicRawProcessedImage;
struct IBlackmagicRawClipProcessingAttributes;
struct IBlackmagicRawFrameProcessingAttributes;
struct IBlackmagicRawResourceManager;

// Identifiers passed to QueryInterface to obtain the configuration and attribute interfaces from
// an object that offers them.
extern const REFIID_t IID_IBlackmagicRawConfiguration;
extern const REFIID_t IID_IBlackmagicRawConfigurationEx;
extern const REFIID_t IID_IBlackmagicRawClipProcessingAttributes;
extern const REFIID_t IID_IBlackmagicRawFrameProcessingAttributes;

// Implemented by the program; called on the SDK's worker threads.
struct IBlackmagicRawCallback : IUnknown {
    // Each job callback gets back the job it concerns, so user data stored with SetUserData before
    // Submit can be recovered with GetUserData.
    virtual void ReadComplete(IBlackmagicRawJob* job, HRESULT result, IBlackmagicRawFrame* frame) = 0;
    virtual void DecodeComplete(IBlackmagicRawJob* job, HRESULT result) = 0;
    virtual void ProcessComplete(IBlackmagicRawJob* job, HRESULT result, IBlackmagicRawProcessedImage* image) = 0;
    virtual void TrimProgress(IBlackmagicRawJob* job, float progress) = 0;
    virtual void TrimComplete(IBlackmagicRawJob* job, HRESULT result) = 0;
    virtual void SidecarMetadataParseWarning(IBlackmagicRawClip* clip, CFStringRef fileName, std::uint32_t lineNumber,
                                             CFStringRef info) = 0;
    virtual void SidecarMetadataParseError(IBlackmagicRawClip* clip, CFStringRef fileName, std::uint32_t lineNumber,
                                           CFStringRef info) = 0;
    // Unlike the job callbacks, this receives the userData pointer given to PreparePipeline, since
    // no job is involved.
    virtual void PreparePipelineComplete(void* userData, HRESULT result) = 0;
};

// A job does nothing until Submit; its outcome arrives on the callback that matches the kind of
// job.
struct IBlackmagicRawJob : IUnknown {
    virtual HRESULT Submit() = 0;
    virtual HRESULT SetUserData(void* userData) = 0;
    virtual HRESULT GetUserData(void** userData) = 0;
};

struct IBlackmagicRawFrameProcessingAttributes : IUnknown {
    virtual HRESULT GetFrameAttribute(BlackmagicRawFrameProcessingAttribute attribute, Variant* value) = 0;
};

// Clip attributes are read and written as variants keyed by the four-character codes above.
struct IBlackmagicRawClipProcessingAttributes : IUnknown {
    virtual HRESULT GetClipAttribute(BlackmagicRawClipProcessingAttribute attribute, Variant* value) = 0;
    virtual HRESULT SetClipAttribute(BlackmagicRawClipProcessingAttribute attribute, Variant* value) = 0;
};

struct IBlackmagicRawFrame : IUnknown {
    virtual HRESULT GetFrameIndex(std::uint64_t* index) = 0;
    // The string stays owned by the frame.
    virtual HRESULT GetTimecode(CFStringRef* timecode) = 0;
    // Fills an initialised variant; the caller clears it.
    virtual HRESULT GetMetadata(CFStringRef key, Variant* value) = 0;
    virtual HRESULT SetResourceFormat(BlackmagicRawResourceFormat format) = 0;
    virtual HRESULT SetResolutionScale(BlackmagicRawResolutionScale scale) = 0;
    virtual HRESULT CreateJobDecodeAndProcessFrame(IBlackmagicRawClipProcessingAttributes* clipAttributes,
                                                   IBlackmagicRawFrameProcessingAttributes* frameAttributes,
                                                   IBlackmagicRawJob** job) = 0;
};

// GetResource yields an untyped pointer. GetResourceType and GetResourceFormat tell how to read
// it, and GetResourceSizeBytes bounds it.
struct IBlackmagicRawProcessedImage : IUnknown {
    virtual HRESULT GetWidth(std::uint32_t* width) = 0;
    virtual HRESULT GetHeight(std::uint32_t* height) = 0;
    virtual HRESULT GetResource(void** resource) = 0;
    virtual HRESULT GetResourceType(BlackmagicRawResourceType* type) = 0;
    virtual HRESULT GetResourceFormat(BlackmagicRawResourceFormat* format) = 0;
    virtual HRESULT GetResourceSizeBytes(std::uint32_t* size) = 0;
};

struct IBlackmagicRawClip : IUnknown {
    virtual HRESULT GetWidth(std::uint32_t* width) = 0;
    virtual HRESULT GetHeight(std::uint32_t* height) = 0;
    virtual HRESULT GetFrameRate(float* rate) = 0;
    virtual HRESULT GetFrameCount(std::uint64_t* count) = 0;
    // Reading happens in a job: the frame is delivered to ReadComplete, not returned here.
    virtual HRESULT CreateJobReadFrame(std::uint64_t frameIndex, IBlackmagicRawJob** job) = 0;
};

// Every call carries a context and a command queue so that one interface serves both CPU and
// device buffers, which are told apart by the resource type.
struct IBlackmagicRawResourceManager : IUnknown {
    virtual HRESULT CreateResource(void* context, void* commandQueue, std::uint32_t sizeBytes,
                                   BlackmagicRawResourceType type, BlackmagicRawResourceUsage usage,
                                   void** resource) = 0;
    virtual HRESULT ReleaseResource(void* context, void* commandQueue, void* resource,
                                    BlackmagicRawResourceType type) = 0;
    virtual HRESULT CopyResource(void* context, void* commandQueue, void* source, BlackmagicRawResourceType sourceType,
                                 void* destination, BlackmagicRawResourceType destinationType, std::uint32_t sizeBytes,
                                 bool copyAsync) = 0;
};

struct IBlackmagicRawConfiguration : IUnknown {
    // The three outputs are written through pointers; on the CPU pipeline the context and queue
    // pointers may carry nothing useful.
    virtual HRESULT GetPipeline(BlackmagicRawPipeline* pipeline, void** context, void** commandQueue) = 0;
    virtual HRESULT SetCPUThreads(std::uint32_t threadCount) = 0;
    virtual HRESULT GetCPUThreads(std::uint32_t* threadCount) = 0;
};

struct IBlackmagicRawConfigurationEx : IUnknown {
    virtual HRESULT GetResourceManager(IBlackmagicRawResourceManager** manager) = 0;
};

struct IBlackmagicRaw : IUnknown {
    virtual HRESULT OpenClip(CFStringRef fileName, IBlackmagicRawClip** clip) = 0;
    virtual HRESULT SetCallback(IBlackmagicRawCallback* callback) = 0;
    virtual HRESULT PreparePipeline(BlackmagicRawPipeline pipeline, void* context, void* commandQueue,
                                    void* userData) = 0;
    // Waits until every submitted job, and every job its callbacks submitted,
    // has completed and its callback has returned.
    virtual HRESULT FlushJobs() = 0;
};

struct IBlackmagicRawFactory : IUnknown {
    virtual HRESULT CreateCodec(IBlackmagicRaw** codec) = 0;
};

// Dispatch entries. The first searches by the SDK's own rules; the second
// loads the SDK from the given folder. Either returns null when the SDK is not
// found there.
IBlackmagicRawFactory* CreateBlackmagicRawFactoryInstance();
IBlackmagicRawFactory* CreateBlackmagicRawFactoryInstanceFromPath(CFStringRef loadPath);

namespace raw_sdk {
// Objects of the layer still alive (codecs, clips, frames, jobs), for tests
// that check the program releases what it is given.
long live_objects();
}
