#include "input/clipboard.h"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <csetjmp>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/io.h"
#include "input/pasteboard.h"

namespace vormel::input {
namespace {

// Virtual keys of the paste keystrokes.
constexpr int kVKControl = 59;
constexpr int kVKV = 9;
constexpr int kVKShift = 56;
constexpr int kVKInsert = 114;  // the Help key's position, Insert on PC keyboards

// libpng reports errors through longjmp; the message is kept here.
struct PNGError {
  std::jmp_buf jump;
  std::string message;
  // Row pointers live here, not in a local: a local changed after setjmp is
  // indeterminate once longjmp returns to it.
  std::vector<png_bytep> rows;
};

void onPNGError(png_structp png, png_const_charp msg) {
  auto* e = static_cast<PNGError*>(png_get_error_ptr(png));
  e->message = msg != nullptr ? msg : "png error";
  // libpng requires that an error handler does not return; this lands in the setjmp branch of
  // decode or encodePNG, which frees the libpng structs.
  std::longjmp(e->jump, 1);
}
void onPNGWarning(png_structp, png_const_charp) {}

struct ReadCursor {
  std::span<const uint8_t> data;
  size_t pos = 0;
};

void readFromSpan(png_structp png, png_bytep out, png_size_t n) {
  auto* c = static_cast<ReadCursor*>(png_get_io_ptr(png));
  // pos never exceeds the data size, so the subtraction cannot wrap; comparing pos + n instead
  // could overflow.
  if (n > c->data.size() - c->pos) png_error(png, "unexpected EOF");
  std::memcpy(out, c->data.data() + c->pos, n);
  c->pos += n;
}

void appendToVector(png_structp png, png_bytep in, png_size_t n) {
  auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  v->insert(v->end(), in, in + n);
}
void flushNothing(png_structp) {}

// Decodes the header and, when pixels is set, the picture as RGBA.
Status decode(std::span<const uint8_t> data, PNGSize* size, Image* pixels) {
  if (data.size() < 8 || png_sig_cmp(data.data(), 0, 8) != 0) return fail("png: invalid format: not a PNG file");
  PNGError err;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, onPNGError, onPNGWarning);
  if (png == nullptr) return fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  ReadCursor cursor{data, 0};
  // Every png_error after this point resumes here, so the read struct is released in one place.
  // png and info are set before setjmp and not changed after it, so their values are still valid
  // here.
  if (setjmp(err.jump) != 0) {
    png_destroy_read_struct(&png, &info, nullptr);
    return fail("png: " + err.message);
  }
  if (info == nullptr) png_error(png, "out of memory");
  png_set_read_fn(png, &cursor, readFromSpan);
  // Pictures up to the viewer's pixel cap and a little more decode; the
  // caller applies the real limits.
  png_set_user_limits(png, 1u << 20, 1u << 20);
  png_read_info(png, info);
  size->width = png_get_image_width(png, info);
  size->height = png_get_image_height(png, info);
  if (pixels != nullptr) {
    // These transforms bring every colour type to 8-bit RGBA: palette, low-bit grey and
    // transparency are expanded, 16-bit samples cut to 8, grey widened to RGB, and opaque alpha
    // added where there is none. They must be set before png_read_update_info, which recomputes
    // the row size.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // The row pointers below are spaced width * 4 bytes apart, so a longer row would run into the
    // next one. A picture 100 pixels wide must report exactly 400 bytes.
    if (png_get_rowbytes(png, info) != size_t{size->width} * 4) png_error(png, "unsupported pixel layout");
    pixels->width = static_cast<int>(size->width);
    pixels->height = static_cast<int>(size->height);
    pixels->rgba.assign(size_t{size->width} * size->height * 4, 0);
    err.rows.resize(size->height);
    for (uint32_t r = 0; r < size->height; ++r) err.rows[r] = pixels->rgba.data() + size_t{r} * size->width * 4;
    png_read_image(png, err.rows.data());
    png_read_end(png, nullptr);
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return {};
}

// The dot must come after the last slash: "/tmp.d/shot" has no extension, while "/tmp/.x" counts
// as having one.
bool hasExtension(const std::string& path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  return dot != std::string::npos && (slash == std::string::npos || dot > slash);
}

// Replaces an existing file's content. mode applies only when the file is created, and the umask
// still reduces it.
Status writeFile(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return fail(posixError("open " + path, errno));
  if (auto s = writeAll(fd.get(), data); !s) return fail(Error::wrap(path, s.error()));
  // Closed explicitly because a delayed write error may only show up here, and the destructor
  // could not report it.
  if (fd.close() != 0) return fail(posixError("close " + path, errno));
  return {};
}

}  // namespace

Result<std::vector<uint8_t>> encodePNG(const Image& img) {
  // The buffer must match the dimensions exactly, since the row pointers are computed from them: a
  // 2x3 picture needs 24 bytes.
  if (img.width <= 0 || img.height <= 0 ||
      img.rgba.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4) {
    return fail("png: invalid image");
  }
  std::vector<uint8_t> out;
  PNGError err;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, onPNGError, onPNGWarning);
  if (png == nullptr) return fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (setjmp(err.jump) != 0) {
    png_destroy_write_struct(&png, &info);
    return fail("png: " + err.message);
  }
  if (info == nullptr) png_error(png, "out of memory");
  png_set_write_fn(png, &out, appendToVector, flushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height), 8,
               PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Level 3 compresses faster than zlib's default of 6, at the cost of a larger output.
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  err.rows.resize(static_cast<size_t>(img.height));
  for (int r = 0; r < img.height; ++r) {
    err.rows[static_cast<size_t>(r)] =
        const_cast<png_bytep>(img.rgba.data() + static_cast<size_t>(r) * static_cast<size_t>(img.width) * 4);
  }
  png_write_image(png, err.rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

Result<Image> decodePNG(std::span<const uint8_t> data) {
  PNGSize size;
  Image img;
  if (auto s = decode(data, &size, &img); !s) return fail(s.error());
  return img;
}

Result<PNGSize> readPNGHeader(std::span<const uint8_t> data) {
  PNGSize size;
  if (auto s = decode(data, &size, nullptr); !s) return fail(s.error());
  return size;
}

Clipboard::Clipboard(std::shared_ptr<Pasteboard> board, std::shared_ptr<Injector> keys)
    : board_(std::move(board)), keys_(std::move(keys)) {}

uint32_t Clipboard::sequenceNumber() { return board_ ? board_->pbSequence() : 0; }

std::string Clipboard::text() { return board_ ? board_->pbReadText() : std::string(); }

void Clipboard::setText(const std::string& text) {
  if (board_) board_->pbWriteText(text);
}

std::vector<std::string> Clipboard::files() {
  if (!board_) return {};
  std::vector<std::string> out;
  size_t scanned = 0;
  for (auto& p : board_->pbReadFiles()) {
    scanned += p.size() + 1;
    if (scanned > kMaxFileListBytes) break;
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

std::vector<uint8_t> Clipboard::png() { return board_ ? board_->pbReadImage() : std::vector<uint8_t>{}; }

std::optional<Image> Clipboard::image() {
  auto bytes = png();
  if (bytes.empty()) return std::nullopt;
  auto img = decodePNG(bytes);
  if (!img) return std::nullopt;
  return std::move(*img);
}

Status Clipboard::setImage(const Image& img) {
  auto bytes = encodePNG(img);
  if (!bytes) return fail(bytes.error());
  if (!board_) return fail("no pasteboard");
  if (!board_->pbWriteImage(*bytes)) return fail("pasteboard refused the image");
  return {};
}

void Clipboard::setContent(const std::string& text, std::span<const uint8_t> png) {
  if (text.empty() && png.empty()) return;
  if (board_) board_->pbWriteContent(text, png);
}

Result<Image> Clipboard::captureRegion(uint32_t displayID, int x, int y, int w, int h) {
  std::vector<uint8_t> bytes;
  if (board_) bytes = board_->pbCaptureRegion(displayID, x, y, w, h);
  if (bytes.empty()) {
    return fail(fmt::format("SCScreenshotManager capture failed for display {} region {},{} {}x{}", displayID, x,
                            y, w, h));
  }
  return decodePNG(bytes);
}

void Clipboard::simulatePaste() {
  if (!board_) return;
  const PasteKeystroke keystroke = board_->pbPreparePaste();
  if (!keys_) return;
  const bool terminal = keystroke == PasteKeystroke::kShiftInsert;
  const int modifier = terminal ? kVKShift : kVKControl;
  const int key = terminal ? kVKInsert : kVKV;
  const uint64_t flag = terminal ? kFlagShift : kFlagControl;
  // The modifier goes down with its flag first and up without it last.
  keys_->keyDown(modifier, flag);
  keys_->keyDown(key, flag);
  keys_->keyUp(key, flag);
  keys_->keyUp(modifier, 0);
}

Result<std::string> saveClipboardPayload(const std::string& path, const std::optional<Image>& image,
                                         const std::string& text) {
  // A picture takes precedence over text, and if it cannot be encoded or written the call fails
  // without trying the text. The returned path includes any extension added here.
  if (image) {
    std::string final = hasExtension(path) ? path : path + ".png";
    auto png = encodePNG(*image);
    if (!png) return fail(png.error());
    if (auto s = writeFile(final, *png, 0666); !s) return fail(s.error());
    return final;
  }
  if (!text.empty()) {
    std::string final = hasExtension(path) ? path : path + ".txt";
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    // Unlike the picture's 0666, this mode never grants group write: under a umask of 002 a new
    // picture file gets 0664 and a new text file 0644.
    if (auto s = writeFile(final, bytes, 0644); !s) return fail(s.error());
    return final;
  }
  return fail("clipboard empty");
}

}  // namespace vormel::input
