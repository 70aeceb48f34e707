#include "object_model/class/Class.hpp"
