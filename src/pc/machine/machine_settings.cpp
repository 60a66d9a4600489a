#include "pc/machine/machine_settings.h"

#include <cstdlib>

#include "pc/hardware/voice_card.h"

namespace pc {

std::optional<std::string> MachineSettings::parse(const std::map<std::string, std::string>& env, MachineSettings& out)
{
    auto get = [&](const char* name) -> const std::string* {
        auto it = env.find(name);
        return it == env.end() ? nullptr : &it->second;
    };
    for (int i = 0; i < 4; ++i) {
        const std::string name = "ECLA_COM" + std::to_string(i + 1);
        if (const std::string* v = get(name.c_str()); v && !v->empty()) {
            out.com[static_cast<std::size_t>(i)] = *v;
            out.com_given[static_cast<std::size_t>(i)] = true;
        }
    }
    if (const std::string* v = get("ECLA_SCREEN")) out.screen = *v;
    if (const std::string* v = get("ECLA_VIDEO"); v && !v->empty()) {
        static const std::map<std::string, Adapter> adapters{{"vga", Adapter::vga},
                                                             {"ega", Adapter::ega},
                                                             {"cga", Adapter::cga},
                                                             {"mda", Adapter::mda},
                                                             {"ega-mono", Adapter::ega_mono}};
        auto it = adapters.find(*v);
        if (it == adapters.end()) return "ECLA_VIDEO must be vga, ega, cga, mda or ega-mono, not \"" + *v + "\"";
        out.video = it->second;
    }
    if (const std::string* v = get("ECLA_FOSSIL"); v && !v->empty()) {
        if (*v == "on") out.fossil = true;
        else if (*v == "off") out.fossil = false;
        else return "ECLA_FOSSIL must be on or off, not \"" + *v + "\"";
    }
    if (const std::string* v = get("ECLA_HEAP"); v && !v->empty()) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(v->c_str(), &end, 10);
        if (*end != '\0' || n < 4096 || n > 560u * 1024)
            return "ECLA_HEAP must be a number of bytes from 4096 to 573440, not \"" + *v + "\"";
        out.heap_size = static_cast<std::uint32_t>(n);
    }
    if (const std::string* v = get("ECLA_VOICE"); v && !v->empty()) {
        if (!parse_voice_result(*v))
            return "ECLA_VOICE must be ok, card, io, dma or a number from 0 to 65535, not \"" + *v + "\"";
        out.voice_result = *v;
    }
    if (const std::string* v = get("ECLA_LOG")) out.log = *v;
    return std::nullopt;
}

} // namespace pc
