/*
 * Maps a device type to the driver that talks to it. The drivers are constant objects with static
 * storage inside one lookup function, and callers get a reference to a shared instance, never a
 * copy or an object they must free. A switch on the model picks the instance, so a lookup does no
 * search and the same model gives the same address for as long as the program runs.
 */
#include "tcp_poller/driver/driver.hpp"

#include "tcp_poller/driver/aswega/aswega.hpp"
#include "tcp_poller/driver/ergomera125/ergomera125.hpp"
#include "tcp_poller/driver/generic/generic.hpp"
#include "tcp_poller/driver/karat307/karat307.hpp"
#include "tcp_poller/driver/km5/km5.hpp"
#include "tcp_poller/driver/magika/magika.hpp"
#include "tcp_poller/driver/murvo_automatic/murvo_automatic.hpp"
#include "tcp_poller/driver/sks3/sks3.hpp"
#include "tcp_poller/driver/spt941/spt941.hpp"
#include "tcp_poller/driver/tv7/tv7.hpp"
#include "tcp_poller/driver/uvr_t_m2/uvr_t_m2.hpp"
#include "tcp_poller/driver/vkt7/vkt7.hpp"
#include "tcp_poller/driver/tsrv/vzlet_tsrv024/vzlet_tsrv024.hpp"
#include "tcp_poller/driver/tsrv/vzlet_tsrv03x/vzlet_tsrv03x.hpp"
#include "tcp_poller/driver/tsrv/vzlet_tsrv042/vzlet_tsrv042.hpp"
#include "tcp_poller/driver/tsrv/vzlet_tsrv043/vzlet_tsrv043.hpp"

namespace zav::driver {

// The first call builds all sixteen drivers, whatever model it asks for; later calls only run the
// switch. The language makes this first construction happen once even when several threads call
// together. Since the function is noexcept, an exception from a driver's constructor would end the
// program.
const Driver& get_driver(const records::DeviceType& type) noexcept {
    using Model = records::DeviceType::Model;
    static const Karat307Driver karat307;
    static const Sks3Driver sks3;
    static const tsrv03x::VzletTsrv03xDriver tsrv03x;
    static const tsrv024::VzletTsrv024Driver tsrv024;
    static const tsrv042::VzletTsrv042Driver tsrv042;
    static const tsrv043::VzletTsrv043Driver tsrv043;
    static const AswegaDriver aswega;
    static const Vkt7Driver vkt7;
    static const Ergomera125Driver ergomera125;
    static const Km5Driver km5;
    static const MagikaDriver magika;
    static const Spt941Driver spt941;
    static const Tv7Driver tv7;
    static const UvrTM2Driver uvr_t_m2;
    static const MurvoAutomaticDriver murvo_automatic;
    static const GenericDriver generic;
    // Every model has its case and there is no default: a model added without a driver
    // is named by the compiler.
    switch (type.model()) {
        case Model::Karat307: return karat307;
        case Model::Sks3: return sks3;
        case Model::VzletTsrv03x: return tsrv03x;
        case Model::VzletTsrv024: return tsrv024;
        // This model shares the driver object of VzletTsrv042, so their addresses compare equal.
        case Model::VzletTsrv026: return tsrv042;
        case Model::VzletTsrv042: return tsrv042;
        case Model::VzletTsrv043: return tsrv043;
        case Model::Aswega: return aswega;
        case Model::Vkt7: return vkt7;
        case Model::Ergomera125: return ergomera125;
        case Model::Km5: return km5;
        case Model::Magika: return magika;
        case Model::Spt941: return spt941;
        case Model::Tv7: return tv7;
        case Model::UvrTM2: return uvr_t_m2;
        case Model::MurvoAutomatic: return murvo_automatic;
        case Model::Custom: return generic;
    }
    return generic;  // not a model: no DeviceType holds one
}

}  // namespace zav::driver
