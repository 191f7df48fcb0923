// The image captcha: six digits drawn skewed on a 240x80 PNG with a few
// noise dots; the answer waits in Redis under the session for 300 s.

#include <gd.h>
#include <gdfontg.h>
#include <sodium.h>

#include <chrono>
#include <memory>

#include "internal/app/bll/users/b_auth.h"

namespace nb::internal::app::bll {

namespace {

// A digit cell is 38 pixels wide, so six of them starting at x = 8 use 8 + 6 * 38 = 236 of the 240
// pixels.
constexpr int kWidth = 240, kHeight = 80, kDigits = 6, kDots = 8;
constexpr double kMaxSkew = 0.6;

// The owning pointer frees the gd image on every return path, and unique_ptr doesn't call the
// deleter for a null image.
struct ImageFree {
  void operator()(gdImagePtr p) const { gdImageDestroy(p); }
};
using Image = std::unique_ptr<gdImage, ImageFree>;

// Gives 0 to n - 1 with equal chance, from the system's cryptographic generator. n must be
// positive: a negative one would turn into a huge unsigned bound.
int Random(int n) { return static_cast<int>(randombytes_uniform(static_cast<std::uint32_t>(n))); }

// One digit, enlarged from the built-in font and sheared by skew (the
// top row moves sideways by skew times the height).
void DrawDigit(gdImagePtr out, char digit, int x, int y, double skew, int color) {
  gdFontPtr font = gdFontGetGiant();
  Image glyph(gdImageCreateTrueColor(font->w, font->h));
  if (!glyph) return;
  // On a true-colour image an allocated colour is the packed pixel value itself, which is what
  // lets the loop below compare pixels with it directly.
  const int white = gdImageColorAllocate(glyph.get(), 255, 255, 255);
  gdImageFilledRectangle(glyph.get(), 0, 0, font->w, font->h, white);
  gdImageChar(glyph.get(), font, 0, 0, digit, gdImageColorAllocate(glyph.get(), 0, 0, 0));
  const int w = 30, h = 56;
  for (int row = 0; row < h; ++row) {
    // Integer truncation rounds the shift toward zero. With skew 0.6 the top row moves 0.6 * 56 /
    // 2 = 16 pixels and the last row 0.
    const int shift = static_cast<int>(skew * (h - row) / 2);
    // Nearest-pixel scaling from target back to source: the target row 0..55 maps to a font row
    // below font->h, so no read leaves the glyph.
    const int sy = row * font->h / h;
    for (int col = 0; col < w; ++col) {
      const int sx = col * font->w / w;
      // Paper pixels are skipped, so the captcha's background and a leaning neighbour stay visible
      // around the strokes.
      if (gdImageGetTrueColorPixel(glyph.get(), sx, sy) == white) continue;
      gdImageSetPixel(out, x + col + shift, y + row, color);
    }
  }
}

}  // namespace

errors::Result<std::string> Auth::GenerateCaptcha(const Caller& caller, const std::string& sessionId) {
  if (!ValidCaptchaSession(sessionId)) return errors::Err(errors::New("验证码会话编号无效"));
  // sodium_init returns 1 when it was already set up, so only a negative value is a failure.
  if (sodium_init() < 0) return errors::Err(errors::New("随机数模块初始化失败"));
  std::string answer;
  // The answer is kept as text, so leading zeros count: 0, 0, 7, 3, 1, 4 gives "007314".
  for (int i = 0; i < kDigits; ++i) answer.push_back(static_cast<char>('0' + Random(10)));

  Image img(gdImageCreateTrueColor(kWidth, kHeight));
  if (!img) return errors::Err(errors::New("验证码图片生成失败"));
  gdImageFilledRectangle(img.get(), 0, 0, kWidth, kHeight, gdImageColorAllocate(img.get(), 245, 245, 245));
  for (int i = 0; i < kDigits; ++i) {
    // Random(1201) - 600 runs from -600 to 600, so the skew lies between -0.6 and 0.6.
    const double skew = (Random(1201) - 600) / 1000.0 * kMaxSkew / 0.6;
    const int color = gdImageColorAllocate(img.get(), Random(120), Random(120), Random(120));
    // The random y is at most 8 + 11 = 19, and with 56 rows the lowest pixel is row 74, inside the
    // image.
    DrawDigit(img.get(), answer[i], 8 + i * 38, 8 + Random(12), skew, color);
  }
  for (int i = 0; i < kDots; ++i) {
    const int color = gdImageColorAllocate(img.get(), Random(200), Random(200), Random(200));
    gdImageFilledEllipse(img.get(), Random(kWidth), Random(kHeight), 4 + Random(4), 4 + Random(4), color);
  }
  int size = 0;
  void* png = gdImagePngPtr(img.get(), &size);
  if (!png || size <= 0) return errors::Err(errors::New("验证码图片编码失败"));
  std::string b64(sodium_base64_encoded_len(static_cast<std::size_t>(size), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), static_cast<const unsigned char*>(png), static_cast<std::size_t>(size),
                    sodium_base64_VARIANT_ORIGINAL);
  gdFree(png);
  b64.resize(b64.size() - 1);  // the terminating zero

  // Stored only once the image is encoded. If storing fails, the caller gets the error and no
  // picture that nobody could answer.
  NB_TRY(d_.Keys->PutCaptcha(caller.Ctx, caller.ProjectID, sessionId, answer, std::chrono::seconds(300)));
  return "data:image/png;base64," + b64;
}

}  // namespace nb::internal::app::bll
