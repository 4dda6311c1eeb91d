/*
 * Checks scaling, saving, probing and decoding of RGBA pictures against small images built in
 * memory, so the expected pixels follow from the input. The scaling tests resize such a picture
 * and read single pixels back through at. The file tests save into a directory of their own, read
 * the bytes with read_file and pass them to the decoder or the size probe, so writer and reader
 * check each other. The JPEG tests feed generated and damaged bytes and check the chosen scale,
 * the size limit and the errors.
 */
#include "ui/image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "base/embedded.h"
#include "support/jpeg.h"

namespace vexa {
namespace {

namespace fs = std::filesystem;

// Pixels are stored row by row, four bytes each in the order red, green, blue, alpha, so a 3x2
// picture holds 24 bytes.
RgbaImage filled(int w, int h, std::array<std::uint8_t, 4> px) {
  RgbaImage img{w, h, {}};
  for (int i = 0; i < w * h; ++i) img.pixels.insert(img.pixels.end(), px.begin(), px.end());
  return img;
}

// The offset is (y * width + x) * 4: pixel (3, 3) of a picture 8 wide starts at byte 108. The
// index is not checked, so x and y must lie inside the picture.
std::array<std::uint8_t, 4> at(const RgbaImage& img, int x, int y) {
  const auto* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

// A file that cannot be opened reads as empty, so a missing file shows up as a failed decode and
// not as an error here.
std::vector<unsigned char> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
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
  // 37x80 changes only the height and 100x23 only the width, so each direction is also tried
  // alone. A flat colour survives only if the filter weights add up to one, also where the kernel
  // hangs over an edge.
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
  // Byte 5 is the green of pixel (1, 0). One odd value makes any filtering of a same-size picture
  // visible.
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
      // Getting colour back from premultiplied values divides by alpha, which blows up rounding
      // errors where alpha is tiny, so nearly transparent pixels are left out.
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
  // Shrinking by two, Lanczos3 reaches three output pixels to each side, so a margin of four keeps
  // the picture's edge out of the check. The mean of 0 and 255 is 127.5.
  for (int y = 4; y < 28; ++y)
    for (int x = 4; x < 28; ++x) EXPECT_NEAR(at(half, x, y)[0], 128, 3) << x << "," << y;

  // A hard black-to-white step enlarged rings; the ring must clamp, not wrap.
  RgbaImage step{8, 1, {}};
  for (int x = 0; x < 8; ++x) {
    std::uint8_t v = x < 4 ? 0 : 255;
    step.pixels.insert(step.pixels.end(), {v, v, v, 255});
  }
  RgbaImage wide = resize_lanczos3(step, 32, 1);
  // The step falls at output pixel 16, and the four pixels to each side of it are left out as the
  // ramp. A ring of -5 wrapped into a byte would read 251 and fail here; one of 260 would read 4
  // and fail in the next line.
  for (int x = 0; x < 12; ++x) EXPECT_LE(at(wide, x, 0)[0], 10) << x;
  for (int x = 20; x < 32; ++x) EXPECT_GE(at(wide, x, 0)[0], 245) << x;
}

TEST_F(ImageFiles, SavedPngDecodesToTheSamePixels) {
  RgbaImage img{3, 2, {255, 0,  0,  255, 0,  255, 0,  128, 0,  0,   255, 0,
                       10,  20, 30, 40,  50, 60,  70, 80,  90, 100, 110, 255}};
  for (const char* name : {"shot.png", "SHOT.PNG"}) {
    ASSERT_TRUE(save_image((dir_ / name).string(), img)) << name;
    auto back = decode_image(read_file(dir_ / name));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, img);
  }
}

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
    // The extension is judged before the file is opened: dir.d does not exist either, yet
    // dir.d/noext reports the missing extension, and the dot in the directory name does not count
    // as one.
    auto saved = save_image((dir_ / c.name).string(), img);
    if (*c.magic) {
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().display();
      auto bytes = read_file(dir_ / c.name);
      std::string head(bytes.begin(), bytes.begin() + std::strlen(c.magic));
      EXPECT_EQ(head, c.magic) << c.name;
      auto back = decode_image(bytes);
      ASSERT_TRUE(back) << c.name;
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

// --- JPEG pictures, which come from the network ---

TEST(DecodeJpeg, CraftedPicturesAreRefusedWithTheDecodersReason) {
  // The intact picture must decode first, so that the refusals below are due to the damage.
  ASSERT_TRUE(decode_jpeg(test::make_jpeg(64, 48), {64, 48}));
  for (const auto& crafted : test::crafted_jpegs()) {
    const auto decoded = decode_jpeg(crafted.bytes, {64, 48});
    ASSERT_FALSE(decoded) << crafted.damage;
    EXPECT_EQ(decoded.error().display(), crafted.error) << crafted.damage;
    EXPECT_FALSE(decode_image(crafted.bytes)) << crafted.damage;
  }
  // Depends on the order of crafted_jpegs: the fourth one claims 20000x20000 in its header, and
  // the probe reports that size though decoding refuses the picture.
  EXPECT_EQ(probe_jpeg(test::crafted_jpegs()[3].bytes), (ImageSize{20000, 20000}));
  EXPECT_FALSE(decode_jpeg(std::vector<unsigned char>{0xFF, 0xD8, 0xFF}, {1, 1}));
  EXPECT_FALSE(decode_jpeg(read_file("/dev/null"), {1, 1}));
}

// Random damage to a small picture: every decode ends, with a picture of the
// picture's size or an error, and the sanitizer build sees nothing amiss.
TEST(DecodeJpeg, DamagedBytesNeverGoAstray) {
  const std::vector<std::uint8_t> good = test::make_jpeg(40, 24, {.progressive = true});
  std::mt19937 random(23);
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::uint8_t> bytes = good;
    // One to four bytes are overwritten, and one run in three is also cut short. The first three
    // bytes stay, so the data still starts like a JPEG.
    for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
      bytes[3 + random() % (bytes.size() - 3)] = static_cast<std::uint8_t>(random());
    if (i % 3 == 0) bytes.resize(3 + random() % (bytes.size() - 3));
    const auto decoded = decode_jpeg(bytes, {5, 3});
    if (!decoded) {
      ++refused;
      EXPECT_FALSE(decoded.error().message().empty());
    } else {
      EXPECT_EQ(decoded->pixels.size(),
                static_cast<std::size_t>(decoded->width) * decoded->height * 4);
    }
  }
  // Guards the test itself: damage that rarely caused a refusal would leave the error path almost
  // untried.
  EXPECT_GT(refused, 500);
}

// The scale is the smallest of 1/8, 1/4, 1/2 and 1 at which neither side falls below at_least:
// 2400 wide gives 300 at 1/8, which misses 301, so 1/4 with 600 is used.
TEST(DecodeJpeg, DecodesAtTheSmallestScaleThatCoversTheDrawnSize) {
  struct Case {
    ImageSize picture, at_least, decoded;
  } cases[] = {
      {{2400, 1280}, {300, 160}, {300, 160}},  // 1/8
      {{2400, 1280}, {301, 160}, {600, 320}},  // 1/4
      {{601, 201}, {300, 100}, {301, 101}},    // 1/2, the decoder rounding up
      {{600, 200}, {301, 100}, {600, 200}},    // full size
      {{50, 50}, {50, 50}, {50, 50}},         {{50, 50}, {80, 80}, {50, 50}},  // never enlarged
      {{4096, 2048}, {0, 0}, {512, 256}},  // the largest picture let in
  };
  for (const Case& c : cases) {
    const auto decoded =
        decode_jpeg(test::make_jpeg(c.picture.width, c.picture.height), c.at_least);
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ((ImageSize{decoded->width, decoded->height}), c.decoded)
        << c.picture.width << "x" << c.picture.height;
  }
  // 4096 * 2048 is 8388608, exactly the limit, so one more row is refused. The limit applies to
  // the stored picture, not to the reduced one, which would be far smaller at 1/8.
  EXPECT_EQ(decode_jpeg(test::make_jpeg(4096, 2049, {.flat = true}), {0, 0}).error().display(),
            "the picture is larger than 8388608 pixels");
  // Grey and progressive pictures come out as RGBA all the same.
  for (const test::JpegOptions options :
       {test::JpegOptions{.grey = true}, test::JpegOptions{.progressive = true}}) {
    const auto decoded = decode_jpeg(test::make_jpeg(64, 32, options), {8, 4});
    ASSERT_TRUE(decoded) << decoded.error().display();
    EXPECT_EQ(decoded->width, 8);
    EXPECT_EQ(decoded->pixels.size(), 8u * 4u * 4u);
    EXPECT_EQ(decoded->pixels[3], 255);
  }
}

}  // namespace
}  // namespace vexa
