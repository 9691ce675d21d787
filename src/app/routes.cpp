#include "app/routes.hpp"
