#include "matting/png_frames.hpp"

#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace png_frames {

namespace {

// OpenCV's bounds on an image it will read (CV_IO_MAX_IMAGE_WIDTH and
// CV_IO_MAX_IMAGE_PIXELS): a header announcing more is refused before any
// pixel buffer is made.
constexpr png_uint_32 kMaxSide = png_uint_32{1} << 20;
constexpr unsigned long long kMaxPixels = 1ull << 30;

// What libpng's callbacks report back. libpng's error path leaves by
// longjmp: the functions that call setjmp below hold nothing that needs a
// destructor, and everything that does lives in the callers.
struct Session {
    bool out_of_memory = false;
    char message[200] = {};
};

[[noreturn]] void onError(png_structp png, png_const_charp message) {
    auto* s = static_cast<Session*>(png_get_error_ptr(png));
    std::snprintf(s->message, sizeof s->message, "%s", message != nullptr ? message : "libpng error");
    png_longjmp(png, 1);
}

// Warnings (a bad CRC in an ancillary chunk, say) leave the image readable:
// as in OpenCV, they do not stop the read; unlike its default, they are
// not printed.
void onWarning(png_structp, png_const_charp) {}

png_voidp onMalloc(png_structp png, png_alloc_size_t size) {
    void* p = std::malloc(size);
    if (p == nullptr) static_cast<Session*>(png_get_mem_ptr(png))->out_of_memory = true;
    return p;
}

void onFree(png_structp, png_voidp p) { std::free(p); }

struct Reader {
    Session session;
    std::FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop end = nullptr;
    ~Reader() {
        if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, end != nullptr ? &end : nullptr);
        if (file != nullptr) std::fclose(file);
    }
};

struct Header {
    png_uint_32 width = 0, height = 0;
    int depth = 0, colour = 0;
};

bool readHeader(Reader& r, Header& h) {
    if (setjmp(png_jmpbuf(r.png)) != 0) return false;
    png_init_io(r.png, r.file);
    png_set_sig_bytes(r.png, 8);
    png_read_info(r.png, r.info);
    png_get_IHDR(r.png, r.info, &h.width, &h.height, &h.depth, &h.colour, nullptr, nullptr, nullptr);
    return true;
}

// The transformations of OpenCV 4.6's PNG decoder for a colour image of
// 8-bit depth, in its order.
bool readRows(Reader& r, const Header& h, png_bytepp rows) {
    if (setjmp(png_jmpbuf(r.png)) != 0) return false;
    if (h.depth == 16) png_set_strip_16(r.png);
    png_set_strip_alpha(r.png);
    if (h.colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(r.png);
    if ((h.colour & PNG_COLOR_MASK_COLOR) == 0 && h.depth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
    if ((h.colour & PNG_COLOR_MASK_COLOR) != 0)
        png_set_bgr(r.png);
    else
        png_set_gray_to_rgb(r.png);
    png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    png_read_image(r.png, rows);
    png_read_end(r.png, r.end);
    return true;
}

// The orientation an EXIF block (a TIFF header and its first IFD) gives,
// 1 (as stored) when it names none or cannot be read.
int exifOrientation(const unsigned char* data, std::size_t size) {
    if (data == nullptr || size < 8) return 1;
    const bool little = data[0] == 'I' && data[1] == 'I';
    if (!little && !(data[0] == 'M' && data[1] == 'M')) return 1;
    auto u16 = [&](std::size_t at) -> unsigned {
        return little ? data[at] | (data[at + 1] << 8) : (data[at] << 8) | data[at + 1];
    };
    auto u32 = [&](std::size_t at) -> std::size_t {
        return little ? (std::size_t{u16(at + 2)} << 16) | u16(at) : (std::size_t{u16(at)} << 16) | u16(at + 2);
    };
    const std::size_t ifd = u32(4);
    if (ifd > size || size - ifd < 2) return 1;
    const unsigned entries = u16(ifd);
    for (unsigned i = 0; i < entries; ++i) {
        const std::size_t at = ifd + 2 + std::size_t{12} * i;
        if (at > size || size - at < 12) break;
        if (u16(at) == 0x0112 && u16(at + 2) == 3) {
            const unsigned v = u16(at + 8);
            return v >= 1 && v <= 8 ? static_cast<int>(v) : 1;
        }
    }
    return 1;
}

// Turns the image as OpenCV's reader does for each EXIF orientation.
void applyOrientation(cv::Mat& image, int orientation) {
    switch (orientation) {
    case 2: cv::flip(image, image, 1); break;
    case 3: cv::flip(image, image, -1); break;
    case 4: cv::flip(image, image, 0); break;
    case 5: cv::transpose(image, image); break;
    case 6: cv::transpose(image, image); cv::flip(image, image, 1); break;
    case 7: cv::transpose(image, image); cv::flip(image, image, -1); break;
    case 8: cv::transpose(image, image); cv::flip(image, image, 0); break;
    default: break;
    }
}

cv::Mat refuse(std::string* why, const char* reason) {
    if (why != nullptr) *why = reason;
    return {};
}

struct Writer {
    Session session;
    std::vector<unsigned char>* out = nullptr;
    bool out_of_memory = false;  // growing the output failed
    png_structp png = nullptr;
    png_infop info = nullptr;
    ~Writer() {
        if (png != nullptr) png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    }
};

void onWrite(png_structp png, png_bytep data, png_size_t size) {
    auto* w = static_cast<Writer*>(png_get_io_ptr(png));
    try {
        w->out->insert(w->out->end(), data, data + size);
        return;
    } catch (const std::bad_alloc&) {
        w->out_of_memory = true;
    }
    // Outside the handler: libpng leaves by longjmp.
    png_error(png, "out of memory");
}

void onFlush(png_structp) {}

bool writeRows(Writer& w, const cv::Mat& image, png_bytepp rows) {
    if (setjmp(png_jmpbuf(w.png)) != 0) return false;
    png_set_write_fn(w.png, &w, onWrite, onFlush);
    png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(w.png, Z_BEST_SPEED);
    png_set_compression_strategy(w.png, Z_RLE);
    png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(image.cols), static_cast<png_uint_32>(image.rows), 8,
                 image.channels() == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(w.png, w.info);
    png_set_bgr(w.png);
    png_write_image(w.png, rows);
    png_write_end(w.png, w.info);
    return true;
}

}  // namespace

bool isPng(const std::string& name) {
    std::FILE* f = std::fopen(name.c_str(), "rbe");
    if (f == nullptr) return false;
    unsigned char sig[8];
    const bool png = std::fread(sig, 1, sizeof sig, f) == sizeof sig && png_sig_cmp(sig, 0, sizeof sig) == 0;
    std::fclose(f);
    return png;
}

cv::Mat readBgr(const std::string& name, std::string* why) {
    Reader r;
    r.file = std::fopen(name.c_str(), "rbe");
    if (r.file == nullptr) {
        if (errno == ENOMEM) throw std::bad_alloc();
        return refuse(why, std::strerror(errno));
    }
    unsigned char sig[8];
    if (std::fread(sig, 1, sizeof sig, r.file) != sizeof sig || png_sig_cmp(sig, 0, sizeof sig) != 0)
        return refuse(why, "not a PNG file");
    r.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &r.session, onError, onWarning, &r.session, onMalloc,
                                     onFree);
    if (r.png == nullptr) throw std::bad_alloc();
    r.info = png_create_info_struct(r.png);
    r.end = png_create_info_struct(r.png);
    if (r.info == nullptr || r.end == nullptr) throw std::bad_alloc();
    Header h;
    if (!readHeader(r, h)) {
        if (r.session.out_of_memory) throw std::bad_alloc();
        return refuse(why, r.session.message);
    }
    if (h.width == 0 || h.height == 0 || h.width > kMaxSide || h.height > kMaxSide ||
        static_cast<unsigned long long>(h.width) * h.height > kMaxPixels)
        return refuse(why, "the image is larger than frames may be");
    cv::Mat image(static_cast<int>(h.height), static_cast<int>(h.width), CV_8UC3);
    std::vector<png_bytep> rows(h.height);
    for (int y = 0; y < image.rows; ++y) rows[static_cast<std::size_t>(y)] = image.ptr(y);
    if (!readRows(r, h, rows.data())) {
        if (r.session.out_of_memory) throw std::bad_alloc();
        return refuse(why, r.session.message);
    }
    // OpenCV's reader turns a frame by the orientation of an EXIF chunk.
    png_uint_32 exifSize = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(r.png, r.info, &exifSize, &exif) != 0 || png_get_eXIf_1(r.png, r.end, &exifSize, &exif) != 0)
        applyOrientation(image, exifOrientation(exif, exifSize));
    return image;
}

bool encode(const cv::Mat& image, std::vector<unsigned char>& png, std::string* why) {
    if (image.depth() != CV_8U || (image.channels() != 1 && image.channels() != 3) || image.empty()) {
        if (why != nullptr) *why = "only 8-bit grey or colour images are written";
        return false;
    }
    png.clear();
    Writer w;
    w.out = &png;
    w.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &w.session, onError, onWarning, &w.session, onMalloc,
                                      onFree);
    if (w.png == nullptr) throw std::bad_alloc();
    w.info = png_create_info_struct(w.png);
    if (w.info == nullptr) throw std::bad_alloc();
    std::vector<png_bytep> rows(static_cast<std::size_t>(image.rows));
    for (int y = 0; y < image.rows; ++y) rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(image.ptr(y));
    if (!writeRows(w, image, rows.data())) {
        if (w.session.out_of_memory || w.out_of_memory) throw std::bad_alloc();
        if (why != nullptr) *why = w.session.message;
        return false;
    }
    return true;
}

}  // namespace png_frames
