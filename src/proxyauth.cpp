#include "proxyauth.h"

int proxy_authenticate(CONNECTION_T*) { return 0; }
