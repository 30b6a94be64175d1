#include "shared/framework/LoginParams.h"

#include "shared/framework/Hex.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstring>

LoginParams::LoginParams() {
    // One generator per thread: seeding reads the system's random source once.
    thread_local boost::uuids::random_generator generator;
    const boost::uuids::uuid id = generator();
    static_assert(sizeof(id.data) == 16, "uuid is 16 bytes");
    std::memcpy(uuid, id.data, 16);
}

std::string LoginParams::uuidText() const { return toHex(std::string(reinterpret_cast<const char*>(uuid), 16), false); }
