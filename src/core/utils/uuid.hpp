#pragma once

namespace tvx
{

    // A new random 64-bit UUID. Every bit comes from the system's random device
    // (opened anew on each call), since prefix UUIDs tell the open prefixes apart.
    unsigned long make_UUID();

}
