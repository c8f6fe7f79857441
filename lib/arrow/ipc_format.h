// Slot numbers and enumerations of the Arrow IPC flatbuffer schema
// (Message.fbs, Schema.fbs) for this module's reader and writer; they are
// the public format's and must never change.
#pragma once

#include <cstdint>

namespace lib::arrow::format {

// MetadataVersion
inline constexpr int16_t kV4 = 3;
inline constexpr int16_t kV5 = 4;

// MessageHeader union tags
inline constexpr uint8_t kHeaderSchema = 1;
inline constexpr uint8_t kHeaderDictionaryBatch = 2;
inline constexpr uint8_t kHeaderRecordBatch = 3;

namespace message {
inline constexpr int kVersion = 0, kHeaderType = 1, kHeader = 2, kBodyLength = 3, kCustomMetadata = 4;
}
namespace schema {
inline constexpr int kEndianness = 0, kFields = 1, kCustomMetadata = 2, kFeatures = 3;
}
namespace field {
inline constexpr int kName = 0, kNullable = 1, kTypeType = 2, kType = 3, kDictionary = 4, kChildren = 5,
                     kCustomMetadata = 6;
}
namespace dictionary_encoding {
inline constexpr int kId = 0, kIndexType = 1, kIsOrdered = 2, kKind = 3;
}
namespace key_value {
inline constexpr int kKey = 0, kValue = 1;
}
namespace record_batch {
inline constexpr int kLength = 0, kNodes = 1, kBuffers = 2, kCompression = 3, kVariadicCounts = 4;
}
namespace dictionary_batch {
inline constexpr int kId = 0, kData = 1, kIsDelta = 2;
}
namespace body_compression {
inline constexpr int kCodec = 0, kMethod = 1;
}

// Type union tags
enum class Tag : uint8_t {
  None = 0,
  Null = 1,
  Int = 2,
  FloatingPoint = 3,
  Binary = 4,
  Utf8 = 5,
  Bool = 6,
  Decimal = 7,
  Date = 8,
  Time = 9,
  Timestamp = 10,
  Interval = 11,
  List = 12,
  Struct = 13,
  Union = 14,
  FixedSizeBinary = 15,
  FixedSizeList = 16,
  Map = 17,
  Duration = 18,
  LargeBinary = 19,
  LargeUtf8 = 20,
  LargeList = 21,
  RunEndEncoded = 22,
  BinaryView = 23,
  Utf8View = 24,
  ListView = 25,
  LargeListView = 26,
};

// Compression codecs (CompressionType)
inline constexpr int8_t kLz4Frame = 0;
inline constexpr int8_t kZstd = 1;

// Sizes of the inline structs FieldNode {length, null_count} and Buffer {offset, length}.
inline constexpr uint32_t kFieldNodeSize = 16;
inline constexpr uint32_t kBufferSize = 16;

// The continuation marker that starts every message of a current stream.
inline constexpr uint32_t kContinuation = 0xFFFFFFFF;

}  // namespace lib::arrow::format
