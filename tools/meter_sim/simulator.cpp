/*
 * Turns one complete request frame into a simulated meter's planned answer, plays injected faults
 * on it, and builds simulators by model name. A frame enters through the handler that serve
 * installs; Simulator::handle then updates the clock, logs the frame, gets the model's answer and
 * lets at most one pending fault change it, all under one mutex. ModbusSimulator gives that answer
 * by checking CRC and address, then passing the function's registers to virtual calls backed by
 * two maps. Registration constructors fill a registry keyed by model name, so make_simulator finds
 * only models registered before it is called.
 */
#include "simulator.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace zav::meter_sim {

using fake_meter::with_crc;

namespace {

// High byte first, as Modbus sends registers: 01 00 gives 0x0100. The caller must make sure that f
// holds at + 2 bytes.
std::uint16_t u16_at(const Bytes& f, std::size_t at) { return static_cast<std::uint16_t>(f[at] << 8 | f[at + 1]); }

// Rebuilds the frame from all but its last two bytes and compares the whole. The minimum of 4
// bytes also lets answer() read the address and function once this has passed.
bool crc_ok(const Bytes& frame) {
    if (frame.size() < 4) return false;
    return with_crc(Bytes(frame.begin(), frame.end() - 2)) == frame;
}

}  // namespace

Answer Fault::apply(const Bytes& request, const Answer& answer) const {
    switch (kind) {
        case Kind::silence: return Answer::silence();
        case Kind::late: {
            Answer late = answer;
            return late.after(pause);
        }
        case Kind::truncate: {
            Bytes all = answer.joined();
            // The min keeps resize from padding with zeros: of a 9-byte answer, keep 5 leaves 5
            // bytes and keep 20 leaves all 9.
            all.resize(std::min(all.size(), keep));
            return Answer::bytes(std::move(all));
        }
        case Kind::exception: {
            // The exception echoes the request's address and function, so a request too short to
            // hold both gets silence.
            if (request.size() < 2) return Answer::silence();
            return Answer::bytes(ModbusSimulator::exception_frame(request[0], request[1], code));
        }
        case Kind::cut_close: {
            Bytes all = answer.joined();
            all.resize(std::min(all.size(), keep));
            Answer cut = Answer::bytes(std::move(all));
            return cut.then_close();
        }
        case Kind::split: return Answer::split(answer.joined(), sizes, pause);
        case Kind::close: return Answer::silence().then_close();
        case Kind::replace: return Answer::bytes(bytes);
        case Kind::extra: {
            Answer more = answer;
            return more.then(bytes);
        }
    }
    return answer;
}

// Looks at neither CRC nor address, so a frame that the slave leaves unanswered can still match
// and use up the fault. The start must be equal: a read of two registers from 0x0100 does not
// match 0x0101.
RequestMatch reads_register(std::uint16_t start) {
    return [start](const Bytes& r) { return r.size() >= 4 && (r[1] == 3 || r[1] == 4) && u16_at(r, 2) == start; };
}

RequestMatch writes_register(std::uint16_t start) {
    return [start](const Bytes& r) { return r.size() >= 4 && (r[1] == 6 || r[1] == 16) && u16_at(r, 2) == start; };
}

// Copies of a std::function copy its captures, so the counter is shared to keep them on one count.
// Counting starts with the first request tested after the injection: index 1 lets one request pass
// and hits the next.
RequestMatch request_number(std::size_t index) {
    auto seen = std::make_shared<std::size_t>(0);
    return [index, seen](const Bytes&) { return (*seen)++ == index; };
}

std::optional<std::size_t> Simulator::request_length(std::span<const std::uint8_t> buffered) const {
    return fake_meter::modbus_request_length(buffered);
}

void Simulator::follow(Clock clock, PresentChange set_clock, PresentChange set_archives) {
    std::lock_guard lock(mutex_);
    clock_ = std::move(clock);
    set_clock_ = std::move(set_clock);
    set_archives_ = std::move(set_archives);
    // Forgetting the hour makes to_present() call set_archives even when the new clock shows the
    // same hour as the old one.
    archives_hour_.reset();
    to_present();
}

// The caller holds mutex_, which is not recursive, so the callbacks must not call handle, locked
// or other methods that lock it.
void Simulator::to_present() {
    if (!clock_) return;
    const auto now = clock_();
    if (set_clock_) set_clock_(now);
    const auto hour = std::chrono::floor<std::chrono::hours>(now);
    // Requests within one hour leave the archives alone: 23:58:30 floors to 23:00, and a next
    // reading of 00:01:40 gives one call with 00:00. A jump over several hours also gives one
    // call, with the latest hour, so the callback has to fill in the hours between.
    if (set_archives_ && archives_hour_ != hour) set_archives_(hour);
    archives_hour_ = hour;
}

Answer Simulator::handle(const Bytes& request) {
    std::lock_guard lock(mutex_);
    // Runs before answer(), so that the model already shows the present when it reads its
    // registers.
    to_present();
    requests_.push_back(request);
    Answer own = answer(request);
    // Every match sees every request, so that counting matches stay in step.
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < faults_.size(); ++i) {
        const bool hit = !faults_[i].match || faults_[i].match(request);
        // The first hit in injection order wins, and later hits keep their count. With truncate on
        // request 1 injected before an extra for 2 times, three requests play extra, truncate,
        // extra.
        if (hit && !chosen) chosen = i;
    }
    if (!chosen) return own;
    Answer played = faults_[*chosen].fault.apply(request, own);
    // Comes after apply, because erasing destroys the fault that apply reads.
    if (--faults_[*chosen].times == 0) faults_.erase(faults_.begin() + static_cast<std::ptrdiff_t>(*chosen));
    return played;
}

void Simulator::inject(Fault fault, RequestMatch match, std::size_t times) {
    std::lock_guard lock(mutex_);
    // A stored 0 would wrap round in handle's decrement and the fault would hardly ever run out.
    if (times > 0) faults_.push_back({std::move(fault), std::move(match), times});
}

void Simulator::clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::vector<Bytes> Simulator::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void Simulator::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// Framing and answering both go through the simulator, so a model's override of request_length
// takes effect here. Only handle takes the lock.
std::unique_ptr<fake_meter::FakeMeter> serve(Simulator& simulator, std::uint16_t port) {
    return fake_meter::FakeMeter::with_handler(
        [&simulator](const fake_meter::Request& r) { return simulator.handle(r.bytes); },
        [&simulator](std::span<const std::uint8_t> buffered) { return simulator.request_length(buffered); }, port);
}

Bytes ModbusSimulator::exception_frame(std::uint8_t address, std::uint8_t function, std::uint8_t code) {
    return with_crc({address, static_cast<std::uint8_t>(function | 0x80), code});
}

// Bytes 11 22 33 44 from 0x0100 set 0x0100 to 0x1122 and 0x0101 to 0x3344; an odd last byte is
// ignored. It takes no lock, so call it through locked() once the simulator is served.
void ModbusSimulator::set_holding_bytes(std::uint16_t start, const Bytes& bytes) {
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        holding[static_cast<std::uint16_t>(start + i / 2)] = static_cast<std::uint16_t>(bytes[i] << 8 | bytes[i + 1]);
    }
}

Answer ModbusSimulator::answer(const Bytes& request) {
    if (!crc_ok(request) || request[0] != address_) return Answer::silence();
    const std::uint8_t fn = request[1];
    // Address, function, start, count and CRC make 8 bytes; a read of another length falls through
    // to other_function.
    if ((fn == 3 || fn == 4) && request.size() == 8) {
        const auto start = u16_at(request, 2);
        const auto count = u16_at(request, 4);
        auto result = fn == 3 ? read_holding(start, count) : read_input(start, count);
        if (const auto* code = std::get_if<std::uint8_t>(&result))
            return Answer::bytes(exception_frame(address_, fn, *code));
        const auto& data = std::get<Bytes>(result);
        // The length field is one byte: the default limit of 125 registers gives 250, and an
        // override must return at most 255 bytes.
        Bytes frame{address_, fn, static_cast<std::uint8_t>(data.size())};
        frame.insert(frame.end(), data.begin(), data.end());
        return Answer::bytes(with_crc(std::move(frame)));
    }
    if (fn == 6 && request.size() == 8) {
        // Function 6 has no count field, so bytes 4 and 5 are the value itself and the count
        // passed on is 1.
        const std::span<const std::uint8_t> data(request.data() + 4, 2);
        if (auto code = write_registers(u16_at(request, 2), 1, data))
            return Answer::bytes(exception_frame(address_, fn, *code));
        return Answer::bytes(request);
    }
    // Nine bytes surround the data: address, function, start, count, byte count and CRC. One
    // register has byte count 2 and so 11 bytes in all. Whether count and byte count agree is left
    // to write_registers.
    if (fn == 16 && request.size() >= 9 && request.size() == 9 + std::size_t{request[6]}) {
        const std::span<const std::uint8_t> data(request.data() + 7, request[6]);
        if (auto code = write_registers(u16_at(request, 2), u16_at(request, 4), data)) {
            return Answer::bytes(exception_frame(address_, fn, *code));
        }
        // The acknowledgement repeats only address, function, start and count, so it needs a CRC
        // of its own.
        return Answer::bytes(with_crc(Bytes(request.begin(), request.begin() + 6)));
    }
    return other_function(request);
}

namespace {
// A register that was never set reads as 0, not as an exception. Numbers wrap after 0xFFFF, so two
// registers from 0xFFFF are 0xFFFF and 0x0000.
ModbusSimulator::ReadResult read_table(const std::map<std::uint16_t, std::uint16_t>& table, std::uint16_t start,
                                       std::uint16_t count) {
    if (count == 0 || count > 125) return std::uint8_t{3};
    Bytes data;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto it = table.find(static_cast<std::uint16_t>(start + i));
        const std::uint16_t v = it == table.end() ? 0 : it->second;
        data.push_back(static_cast<std::uint8_t>(v >> 8));
        data.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return data;
}
}  // namespace

ModbusSimulator::ReadResult ModbusSimulator::read_holding(std::uint16_t start, std::uint16_t count) {
    return read_table(holding, start, count);
}

ModbusSimulator::ReadResult ModbusSimulator::read_input(std::uint16_t start, std::uint16_t count) {
    return read_table(input, start, count);
}

std::optional<std::uint8_t> ModbusSimulator::write_registers(std::uint16_t start, std::uint16_t count,
                                                             std::span<const std::uint8_t> data) {
    // Checked before anything is stored, so a refused write leaves the registers unchanged and the
    // loop stays within data.
    if (count == 0 || data.size() != std::size_t{count} * 2) return std::uint8_t{3};
    for (std::size_t i = 0; i < count; ++i) {
        holding[static_cast<std::uint16_t>(start + i)] = static_cast<std::uint16_t>(data[2 * i] << 8 | data[2 * i + 1]);
    }
    return std::nullopt;
}

Answer ModbusSimulator::other_function(const Bytes& request) {
    return Answer::bytes(exception_frame(address_, request[1], 1));
}

namespace {
// A key of a family ("<register>") holds every key that starts with a digit.
bool holds(const Setting& setting, const std::string& key) {
    if (setting.key.starts_with('<')) return !key.empty() && key[0] >= '0' && key[0] <= '9';
    return setting.key == key;
}
}  // namespace

const Setting& Settings::entry(const std::string& key) const {
    const auto it = std::find_if(all_.begin(), all_.end(), [&](const Setting& s) { return holds(s, key); });
    if (it == all_.end()) throw std::logic_error("the model reads a setting its table lacks: " + key);
    return *it;
}

std::optional<std::string> Settings::given(const Options& options, const std::string& key) const {
    // Called for its check alone: a key missing from the table throws even when the options do not
    // give it.
    entry(key);
    const auto it = options.settings.find(key);
    if (it == options.settings.end()) return std::nullopt;
    return it->second;
}

std::string Settings::get(const Options& options, const std::string& key) const {
    // Only an absent key takes the default; one given as an empty string stays empty.
    return given(options, key).value_or(entry(key).fallback);
}

std::optional<std::string> Settings::unknown_key(const Options& options) const {
    for (const auto& [key, value] : options.settings) {
        if (std::none_of(all_.begin(), all_.end(), [&](const Setting& s) { return holds(s, key); })) return key;
    }
    return std::nullopt;
}

namespace {
struct Model {
    const Settings* settings;
    Factory factory;
};

// The map is built at first use, so Registration objects in other source files can fill it
// whatever order their globals are initialised in.
std::map<std::string, Model>& registry() {
    static std::map<std::string, Model> models;
    return models;
}

const Settings plain_modbus_settings{
    {"<register>", "", "a holding register and its value, both numbers (0x0708=0x0133)"},
};

// A plain register bank: each setting "0x0708=0x0133" sets one holding register.
const Registration plain_modbus("modbus", plain_modbus_settings,
                                [](const Options& options) -> std::unique_ptr<Simulator> {
                                    auto simulator = std::make_unique<ModbusSimulator>(options.address);
                                    for (const auto& [key, value] : options.settings) {
                                        // Base 0 reads the prefix, so 0x0708 and 1800 name the
                                        // same register; text that is no number makes stoul throw
                                        // std::invalid_argument.
                                        simulator->holding[static_cast<std::uint16_t>(std::stoul(key, nullptr, 0))] =
                                            static_cast<std::uint16_t>(std::stoul(value, nullptr, 0));
                                    }
                                    return simulator;
                                });
}  // namespace

Registration::Registration(std::string model, const Settings& settings, Factory factory) {
    // Keeps the table's address, so the table must outlive every use of the registry. Registering
    // a name again replaces its earlier model.
    registry()[std::move(model)] = Model{&settings, std::move(factory)};
}

std::unique_ptr<Simulator> make_simulator(const std::string& model, const Options& options) {
    const auto it = registry().find(model);
    if (it == registry().end()) return nullptr;
    // Checked before the factory runs, so that a mistyped key is reported with the known ones
    // instead of being ignored.
    if (const auto key = it->second.settings->unknown_key(options)) {
        std::string known;
        for (const auto& setting : it->second.settings->all()) known += " " + setting.key;
        throw std::invalid_argument("no setting " + *key + "; known:" + known);
    }
    return it->second.factory(options);
}

std::vector<std::string> simulator_models() {
    std::vector<std::string> names;
    for (const auto& [name, model] : registry()) names.push_back(name);
    return names;
}

std::string simulator_help() {
    // The meanings wrap at 100 columns, after a key column of 32; widths count characters.
    constexpr std::size_t key_column = 32, width = 100;
    // Skips UTF-8 continuation bytes (10xxxxxx), so a letter of two bytes counts as one character.
    const auto characters = [](const std::string& text) {
        return static_cast<std::size_t>(
            std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
    };
    std::ostringstream out;
    out << "Models and their settings (--set key=value; the default after '='). \"present\": without\n"
           "--fixed-dates, when the meter follows the system clock.\n";
    for (const auto& [name, model] : registry()) {
        out << "  " << name << "\n";
        for (const auto& s : model.settings->all()) {
            const std::string left = "    " + s.key + "=" + s.fallback;
            // A left part of 10 characters gets 22 spaces; one of 32 or more still gets one, to
            // stay apart from the meaning.
            std::string line =
                left + std::string(characters(left) < key_column ? key_column - characters(left) : 1, ' ');
            std::istringstream words(s.meaning);
            bool first = true;
            for (std::string word; words >> word; first = false) {
                // The 1 is the space between words: a line of 94 characters takes a word of 5 but
                // not of 6. The first word is placed whatever its length, so an overlong word
                // cannot leave an empty line.
                if (!first && characters(line) + 1 + characters(word) > width) {
                    out << line << "\n";
                    line = std::string(key_column, ' ');
                    first = true;
                }
                line += (first ? "" : " ") + word;
            }
            out << line << "\n";
        }
    }
    return out.str();
}

}  // namespace zav::meter_sim
