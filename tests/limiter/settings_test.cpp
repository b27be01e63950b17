#include "limiter_fixture.h"
