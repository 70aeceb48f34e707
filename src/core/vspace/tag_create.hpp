#pragma once

namespace tvx
{

    // Selects the constructor of a persistent structure that creates its records,
    // as opposed to the one that opens them from an address.
    struct tag_create
    {
    };

}
