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

#include <array>

namespace zav::driver {

const Driver& get_driver(const records::DeviceType& type) noexcept {
    static const Karat307Driver karat307;
    static const Sks3Driver sks3;
    static const tsrv03x::VzletTsrv03xDriver tsrv03x;
    static const tsrv024::VzletTsrv024Driver tsrv024;
    static const tsrv042::VzletTsrv042Driver tsrv042;  // also serves VzletTsrv026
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
    static const std::array<const Driver*, 17> table{
        &karat307, &sks3,        &tsrv03x, &tsrv024, &tsrv042, &tsrv042,  &tsrv043,         &aswega,  &vkt7,
        &ergomera125, &km5,      &magika,  &spt941,  &tv7,     &uvr_t_m2, &murvo_automatic, &generic,
    };
    return *table[type.index()];
}

}  // namespace zav::driver
