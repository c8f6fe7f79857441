/*
 * Checks the writer from the outside: archives are read back by Python's zipfile, and the limits
 * are checked through error texts and the archive's last bytes. The helpers compute the CRC and
 * make method-8 data here, so neither zlib nor the writer vouches for itself. Reading back needs
 * python3 on the PATH and a temporary folder that can be written.
 */
#include "lib/zip/zip_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace lib::zip {
namespace {

uint32_t crc32(std::string_view s) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : s) {
    c ^= b;
    // One bit at a time, without a branch: 0 - (c & 1) is all ones when the low bit is set and
    // zero otherwise, so the polynomial is mixed in only for a set bit.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Raw Deflate made of one final stored block: valid method-8 data without a compressor.
std::string storedBlock(std::string_view s) {
  std::string out;
  // Bit 0 marks the last block, the next two bits (00) a stored one, and the rest is padding.
  out += '\x01';
  // The length and its complement, low byte first: 6 bytes give 06 00 F9 FF. The field has 16
  // bits, so the content may be at most 65535 bytes long.
  const auto n = static_cast<uint16_t>(s.size());
  out += static_cast<char>(n & 0xFF);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(~n & 0xFF);
  out += static_cast<char>((~n >> 8) & 0xFF);
  out += s;
  return out;
}

// Python's zipfile on the archive: "crc ok" and one line per entry, in
// archive order: name, method, date, flag bits, size, content.
std::string readWithPython(const std::string& archive) {
  const std::string dir = std::filesystem::temp_directory_path() / ("kl-zip-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The unnamed stream closes at the end of the statement, so the file is complete before Python
  // opens it.
  std::ofstream(dir + "/a.zip", std::ios::binary) << archive;
  std::ofstream(dir + "/read.py")
      << "import sys, zipfile\n"
         "z = zipfile.ZipFile(sys.argv[1])\n"
         "print('crc ok' if z.testzip() is None else 'crc bad')\n"
         "for i in z.infolist():\n"
         "    print(i.filename, i.compress_type, '%04d-%02d-%02d %02d:%02d:%02d' % i.date_time,\n"
         "          i.flag_bits, i.file_size, repr(z.read(i).decode()))\n";
  // Errors join the normal output, so a Python traceback shows up in the failed comparison.
  std::string cmd = "python3 " + dir + "/read.py " + dir + "/a.zip 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string text;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  ::pclose(p);
  std::filesystem::remove_all(dir);
  return text;
}

TEST(ZipWriter, ArchiveReadByAnIndependentReader) {
  struct Case {
    std::string name;
    uint16_t method;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"model.py", kDeflated, "x = 1\n"},
      {"plain.sql", kStored, "select 1;\n"},
      {"modèle été.py", kDeflated, "y = 2\n"},
      {"empty.py", kDeflated, ""},
  };
  Writer w;
  std::vector<std::string> data;
  data.reserve(cases.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    data.push_back(c.method == kDeflated ? storedBlock(c.content) : c.content);
    ASSERT_FALSE(w.add(
        {.name = c.name, .method = c.method, .data = data.back(), .size = c.content.size(), .crc = crc32(c.content)}));
  }
  auto zip = w.finish();
  ASSERT_TRUE(zip);
  // 2048 is bit 11, the UTF-8 flag, set for the accented name alone. The sizes are those of the
  // content, not of the stored block around it.
  EXPECT_EQ(readWithPython(*zip),
            "crc ok\n"
            "model.py 8 1980-01-01 00:00:00 0 6 'x = 1\\n'\n"
            "plain.sql 0 1980-01-01 00:00:00 0 10 'select 1;\\n'\n"
            "modèle été.py 8 1980-01-01 00:00:00 2048 6 'y = 2\\n'\n"
            "empty.py 8 1980-01-01 00:00:00 0 0 ''\n");
}

TEST(ZipWriter, EmptyArchiveIsTheEndRecordAlone) {
  auto zip = Writer().finish();
  ASSERT_TRUE(zip);
  EXPECT_EQ(*zip, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(readWithPython(*zip), "crc ok\n");
}

TEST(ZipWriter, RefusesWhatWouldNeedZip64) {
  Writer w;
  const std::string longName(70000, 'a');
  lib::Error e = w.add({.name = longName, .data = "", .crc = 0});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "zip: name too long: " + std::string(40, 'a') + "...");
  // Only the declared size is huge; add() refuses on that number, so no 4 GiB of data is needed.
  e = w.add({.name = "huge.bin", .data = "", .size = uint64_t{1} << 32});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "zip: huge.bin: archive too large (4 GiB or more)");
  // The two refused entries were not counted, so exactly 65534 still fit.
  for (int i = 0; i < 0xFFFE; ++i) ASSERT_FALSE(w.add({.name = "f", .method = kStored, .data = ""}));
  e = w.add({.name = "one-more", .method = kStored, .data = ""});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "zip: too many entries");
  // What was added before the refusals is still a valid archive.
  auto zip = w.finish();
  ASSERT_TRUE(zip);
  // The end record has 22 bytes, and the total count sits 12 from its end: 0xFFFE, low byte first.
  EXPECT_EQ(zip->substr(zip->size() - 12, 2), "\xFE\xFF");
}

}  // namespace
}  // namespace lib::zip
