/*
 * Checks image scaling, saving, decoding and probing on small pictures built in memory, whose
 * expected pixels can be worked out by hand. An RgbaImage holds its pixels row by row, four bytes
 * each; filled builds one and at reads one pixel back. The file tests save into a directory of
 * their own, read the raw bytes and pass them to decode_image or probe_image, so saving is judged
 * by decoding. The last test chains decoding, fitting and resizing on the embedded logo.
 */
#include "ui/image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/embedded.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

RgbaImage filled(int w, int h, std::array<std::uint8_t, 4> px) {
  RgbaImage img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), px.begin(), px.end());
  return img;
}

// Pixel (x, y) starts at byte (y * width + x) * 4, so (1, 1) in a picture 3 wide starts at byte
// 16. Nothing checks the bounds; x and y must lie inside the picture.
std::array<std::uint8_t, 4> at(const RgbaImage& img, int x, int y) {
  const auto* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// A file that cannot be opened gives an empty vector, which the decoder then refuses.
std::vector<unsigned char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() /
           ("vexa-image-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(FitWithin, KeepsAspectRatio) {
  struct Case {
    ImageSize size, bounds, want;
  } cases[] = {
      {{1254, 1254}, {256, 256}, {256, 256}},  // the square logo fills the icon exactly
      {{1000, 500}, {256, 256}, {256, 128}},  {{300, 900}, {256, 256}, {85, 256}},
      {{10, 10}, {256, 256}, {256, 256}},  // small pictures are enlarged
      {{5000, 1}, {256, 256}, {256, 1}},   // never below one pixel
      {{0, 10}, {256, 256}, {0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fit_within(c.size, c.bounds), c.want) << c.size.width << "x" << c.size.height;
}

TEST(ResizeLanczos3, KeepsFlatColourAtEverySize) {
  RgbaImage flat = filled(37, 23, {200, 40, 90, 255});
  // The sizes cover enlarging, shrinking, a single pixel, and changing one axis while the other
  // keeps its 37 or 23 pixels. The colour only holds exactly if the filter weights add up to one,
  // at the borders too.
  for (auto [w, h] : {std::pair{256, 256}, {5, 3}, {1, 1}, {37, 80}, {100, 23}}) {
    RgbaImage out = resize_lanczos3(flat, w, h);
    ASSERT_EQ(out.width, w);
    ASSERT_EQ(out.height, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        ASSERT_EQ(at(out, x, y), (std::array<std::uint8_t, 4>{200, 40, 90, 255})) << x << "," << y;
  }
}

TEST(ResizeLanczos3, SameSizeIsACopyAndEmptyStaysEmpty) {
  RgbaImage img = filled(3, 2, {1, 2, 3, 4});
  // Changes the green of the second pixel, so that any filtering at equal size would show.
  img.pixels[5] = 99;
  EXPECT_EQ(resize_lanczos3(img, 3, 2), img);
  EXPECT_EQ(resize_lanczos3(RgbaImage{}, 4, 4), RgbaImage{});
  EXPECT_EQ(resize_lanczos3(img, 0, 4), RgbaImage{});
}

TEST(ResizeLanczos3, TransparentNeighboursLeaveNoDarkFringe) {
  // Opaque red dot on transparent black: unpremultiplied filtering would pull
  // black into the dot's edge.
  RgbaImage img = filled(16, 16, {0, 0, 0, 0});
  for (int y = 6; y < 10; ++y)
    for (int x = 6; x < 10; ++x) {
      auto* p = &img.pixels[(static_cast<std::size_t>(y) * 16 + x) * 4];
      p[0] = 255, p[3] = 255;
    }
  RgbaImage out = resize_lanczos3(img, 8, 8);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      auto px = at(out, x, y);
      // Pixels with almost no alpha are skipped, because their colour is recovered from values too
      // small to be exact.
      if (px[3] > 8) {
        EXPECT_GE(px[0], 250) << x << "," << y;
      }
      EXPECT_EQ(px[1], 0);
      EXPECT_EQ(px[2], 0);
    }
  EXPECT_EQ(at(out, 0, 0)[3], 0);
  EXPECT_GT(at(out, 3, 3)[3], 200);
}

TEST(ResizeLanczos3, ShrinkingAveragesAndOvershootIsClamped) {
  // A one-pixel checkerboard halved becomes mid grey: the kernel widens when
  // shrinking instead of sampling every other pixel.
  RgbaImage checker{64, 64, {}};
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) {
      std::uint8_t v = (x + y) % 2 ? 255 : 0;
      checker.pixels.insert(checker.pixels.end(), {v, v, v, 255});
    }
  RgbaImage half = resize_lanczos3(checker, 32, 32);
  // Halving widens the kernel to about 3 output pixels each way, so from pixel 4 on it is not cut
  // off by the border. The mean of 0 and 255 is 127.5.
  for (int y = 4; y < 28; ++y)
    for (int x = 4; x < 28; ++x) EXPECT_NEAR(at(half, x, y)[0], 128, 3) << x << "," << y;

  // A hard black-to-white step enlarged rings; the ring must clamp, not wrap.
  RgbaImage step{8, 1, {}};
  for (int x = 0; x < 8; ++x) {
    std::uint8_t v = x < 4 ? 0 : 255;
    step.pixels.insert(step.pixels.end(), {v, v, v, 255});
  }
  RgbaImage wide = resize_lanczos3(step, 32, 1);
  // The step at source pixel 4 lands at output pixel 16. Pixels 12 to 19 hold the transition and
  // are not checked; outside them a wrapped undershoot would read near 255 and a wrapped overshoot
  // near 0.
  for (int x = 0; x < 12; ++x) EXPECT_LE(at(wide, x, 0)[0], 10) << x;
  for (int x = 20; x < 32; ++x) EXPECT_GE(at(wide, x, 0)[0], 245) << x;
}

TEST_F(ImageFiles, SavedPngDecodesToTheSamePixels) {
  // Includes partly and fully transparent pixels with colour in them; the blue under alpha 0 must
  // survive as well.
  RgbaImage img{3, 2, {255, 0,  0,  255, 0,  255, 0,  128, 0,  0,   255, 0,
                       10,  20, 30, 40,  50, 60,  70, 80,  90, 100, 110, 255}};
  for (const char* name : {"shot.png", "SHOT.PNG"}) {
    ASSERT_TRUE(save_image((dir_ / name).string(), img)) << name;
    auto back = decode_image(read_file(dir_ / name));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, img);
  }
}

// The extension alone picks the format, in either case. A dot in a directory name does not count
// as one, and a missing directory gives the system's own message.
TEST_F(ImageFiles, FormatFollowsTheExtension) {
  RgbaImage img = filled(4, 4, {10, 200, 30, 255});
  struct Case {
    const char* name;
    const char* magic;  // empty: the save must fail
    const char* error;
  } cases[] = {
      {"a.png", "\x89PNG", ""},
      {"a.jpg", "\xFF\xD8\xFF", ""},
      {"a.JPEG", "\xFF\xD8\xFF", ""},
      {"a.bmp", "BM", ""},
      {"a.webp", "", "unsupported image format: .webp"},
      {"noext", "", "the file name has no extension naming an image format"},
      {"dir.d/noext", "", "the file name has no extension naming an image format"},
      {"missing/a.png", "", "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto saved = save_image((dir_ / c.name).string(), img);
    if (*c.magic) {
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().display();
      auto bytes = read_file(dir_ / c.name);
      std::string head(bytes.begin(), bytes.begin() + std::strlen(c.magic));
      EXPECT_EQ(head, c.magic) << c.name;
      auto back = decode_image(bytes);
      ASSERT_TRUE(back) << c.name;
      // Only the width is compared, since JPEG does not keep pixels exactly.
      EXPECT_EQ(back->width, 4);
    } else {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error().display(), c.error) << c.name;
    }
  }
}

TEST(DecodeImage, RefusesWhatIsNotAPicture) {
  EXPECT_FALSE(decode_image({}));
  EXPECT_FALSE(probe_image({}));
  // Starts like a PNG, but the rest of the signature is wrong.
  const unsigned char junk[] = {0x89, 'P', 'N', 'G', 1, 2, 3, 4, 5, 6};
  auto r = decode_image(junk);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().message().empty());
  EXPECT_FALSE(probe_image(junk));
}

TEST_F(ImageFiles, ProbeReadsTheSizeFromTheHeaderAlone) {
  ASSERT_TRUE(save_image((dir_ / "a.png").string(), filled(7, 3, {1, 2, 3, 4})));
  auto bytes = read_file(dir_ / "a.png");
  EXPECT_EQ(probe_image(bytes), (ImageSize{7, 3}));
  // A PNG's signature and header chunk take 8 + 25 = 33 bytes, so 40 bytes keep the size readable.
  bytes.resize(40);  // header intact, pixels gone: only decoding notices
  EXPECT_EQ(probe_image(bytes), (ImageSize{7, 3}));
  EXPECT_FALSE(decode_image(bytes));
}

TEST(DecodeImage, EmbeddedLogoMakesTheSquareIcon) {
  auto bytes = embedded_file("quendrel-logo.png");
  ASSERT_FALSE(bytes.empty()) << "the logo is embedded in every build";
  auto logo = decode_image(bytes);
  ASSERT_TRUE(logo) << logo.error().display();
  ImageSize size = fit_within({logo->width, logo->height}, {256, 256});
  EXPECT_EQ(size, (ImageSize{256, 256}));
  RgbaImage icon = resize_lanczos3(*logo, size.width, size.height);
  EXPECT_EQ(icon.pixels.size(), 256u * 256u * 4u);
}

}  // namespace
}  // namespace vexa
