#include "gateway/whatsapp/sniff.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace ostrel::gateway::whatsapp {
namespace {

constexpr std::size_t kSniffLength = 512;

// One row of the standard's tables: bytes match when (byte & mask) == pattern at each place.
// An empty mask means all 0xFF. Rows that allow leading white space skip it first.
struct Signature {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
  bool skip_whitespace = false;
};

bool IsWhitespace(std::uint8_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

bool Matches(ByteView data, const Signature& s) {
  std::size_t start = 0;
  if (s.skip_whitespace) {
    while (start < data.size() && IsWhitespace(data[start])) ++start;
  }
  if (data.size() - start < s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    auto mask = s.mask.empty() ? std::uint8_t{0xFF} : static_cast<std::uint8_t>(s.mask[i]);
    if ((data[start + i] & mask) != static_cast<std::uint8_t>(s.pattern[i])) return false;
  }
  return true;
}

// The HTML openings end with a tag-terminating byte: a blank or ">".
bool MatchesHtml(ByteView data, std::string_view tag) {
  std::size_t start = 0;
  while (start < data.size() && IsWhitespace(data[start])) ++start;
  if (data.size() - start < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    std::uint8_t c = data[start + i];
    if (c >= 'a' && c <= 'z') c = static_cast<std::uint8_t>(c - 'a' + 'A');
    if (c != static_cast<std::uint8_t>(tag[i])) return false;
  }
  std::uint8_t end = data[start + tag.size()];
  return end == ' ' || end == '>';
}

constexpr std::array<std::string_view, 17> kHtmlTags = {"<!DOCTYPE HTML",
                                                        "<HTML",
                                                        "<HEAD",
                                                        "<SCRIPT",
                                                        "<IFRAME",
                                                        "<H1",
                                                        "<DIV",
                                                        "<FONT",
                                                        "<TABLE",
                                                        "<A",
                                                        "<STYLE",
                                                        "<TITLE",
                                                        "<B",
                                                        "<BODY",
                                                        "<BR",
                                                        "<P",
                                                        "<!--"};

using namespace std::string_view_literals;

// After HTML, in the standard's order: XML, PDF, PostScript, byte-order marks, images, audio and
// video, archives.
constexpr Signature kSignatures[] = {
    {"<?xml"sv, ""sv, "text/xml"sv, true},
    {"%PDF-"sv, ""sv, "application/pdf"sv},
    {"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"sv},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain"sv},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain"sv},
    {"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    {"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    {"BM"sv, ""sv, "image/bmp"sv},
    {"GIF87a"sv, ""sv, "image/gif"sv},
    {"GIF89a"sv, ""sv, "image/gif"sv},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
     "image/webp"sv},
    {"\x89PNG\r\n\x1A\n"sv, ""sv, "image/png"sv},
    {"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    {"ID3"sv, ""sv, "audio/mpeg"sv},
    {"OggS\x00"sv, ""sv, "application/ogg"sv},
    {"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
     "audio/wave"sv},
};

constexpr Signature kArchives[] = {
    {"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    {"PK\x03\x04"sv, ""sv, "application/zip"sv},
    {"Rar \x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
};

bool HasAt(ByteView data, std::size_t at, std::string_view text) {
  if (at > data.size() || data.size() - at < text.size()) return false;
  return std::equal(text.begin(), text.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

// An ISO base media file whose major or a compatible brand begins with "mp4".
bool IsMp4(ByteView data) {
  if (data.size() < 12) return false;
  std::size_t box_size = (std::size_t{data[0]} << 24) | (std::size_t{data[1]} << 16) |
                         (std::size_t{data[2]} << 8) | data[3];
  if (data.size() < box_size || box_size % 4 != 0 || !HasAt(data, 4, "ftyp")) return false;
  if (HasAt(data, 8, "mp4")) return true;
  for (std::size_t at = 16; at + 3 <= box_size; at += 4) {
    if (HasAt(data, at, "mp4")) return true;
  }
  return false;
}

// Reads an EBML variable-length number at `at`; its length in bytes, 0 when it does not fit.
std::size_t VintLength(ByteView data, std::size_t at) {
  if (at >= data.size()) return 0;
  std::size_t length = 1;
  for (std::uint8_t mask = 0x80; length <= 8 && (data[at] & mask) == 0; mask >>= 1) ++length;
  return at + length <= data.size() ? length : 0;
}

// An EBML document whose DocType is "webm".
bool IsWebm(ByteView data) {
  if (data.size() < 4 || !HasAt(data, 0, "\x1A\x45\xDF\xA3")) return false;
  for (std::size_t at = 4; at + 1 < data.size() && at < 38; ++at) {
    if (data[at] == 0x42 && data[at + 1] == 0x82) {
      std::size_t length = VintLength(data, at + 2);
      if (length == 0) return false;
      return HasAt(data, at + 2 + length, "webm");
    }
  }
  return false;
}

bool IsBinaryByte(std::uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::string_view SniffMediaType(ByteView data) {
  data = data.first(std::min(data.size(), kSniffLength));
  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtml(data, tag)) return "text/html";
  }
  for (const Signature& signature : kSignatures) {
    if (Matches(data, signature)) return signature.type;
  }
  if (IsMp4(data)) return "video/mp4";
  if (IsWebm(data)) return "video/webm";
  for (const Signature& signature : kArchives) {
    if (Matches(data, signature)) return signature.type;
  }
  if (std::none_of(data.begin(), data.end(), IsBinaryByte)) return "text/plain";
  return kOctetStream;
}

}  // namespace ostrel::gateway::whatsapp
