// The body of a byte-array upload to our scheme, as the web process hands it over: any bytes,
// in pieces of any size, perhaps ending in a read error. Input: a byte choosing the limit, a
// byte for the pieces and the fault, then the body. The whole body comes back exactly; one byte
// past the limit is 413; a failed read is 500, never a body cut short.
// libFuzzer: -max_len=20000
#include "fuzz_support.h"

#include "bridge.h"
#include "gtk/request_body.h"

#include <gio/gio.h>

namespace {

// A stream that hands out the body in pieces of varying size and then ends or fails.
struct PieceStream {
    GInputStream parent;
    std::string_view body;
    std::size_t at;
    unsigned step;
    unsigned reads;
    bool fails;
};
struct PieceStreamClass {
    GInputStreamClass parent_class;
};

G_DEFINE_TYPE(PieceStream, piece_stream, G_TYPE_INPUT_STREAM)

gssize piece_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    auto* self = reinterpret_cast<PieceStream*>(stream);
    if (self->at == self->body.size()) {
        if (self->fails) {
            g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, "reset");
            return -1;
        }
        return 0;
    }
    const std::size_t piece = 1 + (self->step * ++self->reads) % 4099;
    const std::size_t n = std::min({count, piece, self->body.size() - self->at});
    std::memcpy(buffer, self->body.data() + self->at, n);
    self->at += n;
    return static_cast<gssize>(n);
}

void piece_stream_init(PieceStream*) {}
void piece_stream_class_init(PieceStreamClass* klass) {
    G_INPUT_STREAM_CLASS(klass)->read_fn = piece_read;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t limit_choice = input.byte();
    const std::uint8_t pieces = input.byte();
    const std::string_view body = input.rest();
    // Small limits around the body's size, and the real one.
    const std::size_t limit =
        limit_choice == 255 ? shell::detail::blob_size_limit : std::size_t{limit_choice} * 79;

    auto* stream = static_cast<PieceStream*>(g_object_new(piece_stream_get_type(), nullptr));
    stream->body = body;
    stream->at = 0;
    stream->step = pieces >> 1;
    stream->reads = 0;
    stream->fails = pieces & 1;
    auto read = shell::detail::read_body(G_INPUT_STREAM(stream), limit);
    g_object_unref(stream);

    if (body.size() > limit) {
        FUZZ_CHECK(!read && read.error().status == 413);
    } else if (pieces & 1) {
        FUZZ_CHECK(!read && read.error().status == 500);
    } else {
        FUZZ_CHECK(read && *read == body);
    }
    return 0;
}
