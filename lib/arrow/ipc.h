// The Arrow IPC stream format, read and written: framed streams, Flight's
// split form (flatbuffer header plus body) and FlightInfo schemas. Every
// number a peer sends is checked before use, so malformed input yields an
// Error, never a crash or an allocation sized by an unchecked number.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/arrow/array.h"
#include "lib/base/error.h"

namespace lib::arrow::ipc {

// ---------------------------------------------------------------- reading

struct ReadLimits {
  // Decompressed bytes of one message body, at most.
  int64_t max_decompressed_bytes = int64_t{1} << 31;
  // Rows of one record batch, at most.
  int64_t max_rows = (int64_t{1} << 31) - 1;
};

// Decodes messages in the order a stream carries them: the schema first,
// then dictionary batches and record batches. Decoded arrays are views into
// the message bodies (copies only where a body was compressed).
class Decoder {
 public:
  explicit Decoder(ReadLimits limits = {});
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // One message: `header` is the flatbuffer Message, `body` its body, kept
  // alive by `owner` for as long as any array decoded from it lives. Returns
  // the record batch the message carried, or nullptr for a schema or
  // dictionary message.
  Result<std::shared_ptr<const RecordBatch>> decode(std::string_view header, std::string_view body,
                                                    std::shared_ptr<const void> owner);
  // The same with a body the decoder takes over (Flight's data_body).
  Result<std::shared_ptr<const RecordBatch>> decode(std::string_view header, std::string body);

  // nullptr until the schema message was decoded.
  const std::shared_ptr<const Schema>& schema() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A framed IPC stream held in memory: messages with the continuation marker
// (or the legacy framing without it), ended by the end-of-stream marker or
// by the end of the bytes.
class StreamReader {
 public:
  explicit StreamReader(std::shared_ptr<const std::string> bytes, ReadLimits limits = {});

  // Reads up to and including the schema message.
  Result<std::shared_ptr<const Schema>> schema();
  // The next record batch; nullptr at the end of the stream.
  Result<std::shared_ptr<const RecordBatch>> next();

 private:
  std::shared_ptr<const std::string> bytes_;
  size_t pos_ = 0;
  bool ended_ = false;
  Decoder decoder_;
};

// The schema of an encapsulated Schema message (FlightInfo.schema): the
// first message is read, anything after it is ignored.
Result<std::shared_ptr<const Schema>> readSchema(std::string_view encapsulated);

// ---------------------------------------------------------------- writing

enum class Compression { None, Lz4Frame, Zstd };

struct WriteOptions {
  Compression compression = Compression::None;
  // Metadata version 5 (current) or 4.
  int metadata_version = 5;
};

// One message in Flight's split form: the flatbuffer Message and its body.
struct Message {
  std::string header;
  std::string body;
};

class Writer {
 public:
  explicit Writer(std::shared_ptr<const Schema> schema, WriteOptions options = {});

  Message schemaMessage() const;
  // The dictionary batches the batch needs that were not sent yet (a new
  // dictionary for an id replaces the old one), then the record batch.
  Result<std::vector<Message>> batchMessages(const RecordBatch& batch);
  // A dictionary batch for the dictionary `id`, for callers that manage
  // dictionaries themselves (deltas, replacements).
  Result<Message> dictionaryMessage(int64_t id, const ArrayData& values, bool is_delta) const;
  // The dictionary ids the writer gave the schema's dictionary-encoded fields, depth first.
  const std::vector<int64_t>& dictionaryIDs() const { return ids_; }

 private:
  std::shared_ptr<const Schema> schema_;
  WriteOptions options_;
  std::vector<int64_t> ids_;
  // The dictionary last sent for each id; a batch with another one resends.
  std::map<int64_t, ArrayPtr> sent_;
};

// Appends a message with stream framing: continuation marker, metadata
// length, metadata padded to 8 bytes, body padded to 8 bytes. `legacy`
// leaves out the continuation marker, as streams before format 0.15 did.
void appendFramed(std::string& out, const Message& m, bool legacy = false);
void appendEndOfStream(std::string& out, bool legacy = false);

// A whole stream: schema, dictionaries, batches, end-of-stream marker.
Result<std::string> writeStream(std::shared_ptr<const Schema> schema,
                                const std::vector<std::shared_ptr<const RecordBatch>>& batches,
                                WriteOptions options = {});
// The encapsulated schema for FlightInfo.schema (framed schema message and
// end-of-stream marker, as Go's Flight writes it).
std::string encapsulatedSchema(std::shared_ptr<const Schema> schema);

}  // namespace lib::arrow::ipc
