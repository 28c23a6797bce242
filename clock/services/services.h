// What the services answer to the floors below them: the handshake's hooks,
// registered once at start-up (and by the test programs of this floor and
// those above).
#pragma once

void services_register_seams(void);
