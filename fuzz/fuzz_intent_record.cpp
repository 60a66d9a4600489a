// Input: the bytes of an intent record file as a crash (or anybody) may leave it. A record is read
// back only when it is whole, and then it is exactly what writing its changes again gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pc/node_files/intent_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto record = pc::decode_intent_record(bytes); record && pc::encode_intent_record(*record) != bytes)
        std::abort();
    return 0;
}
