#include "setup16/setup_machine.h"
#include "setup16/setup_sections.h"

// Filled at run time rather than initialised, so the zeroed data holds it and setup_entry's
// clear leaves it empty until setup_main runs.
SETUP_BSS_PORT_TABLE port_access_routines port_access_table;

void fill_port_access_table() {
  port_access_table.read_byte = port_read_byte;
  port_access_table.write_byte = port_write_byte;
  port_access_table.write_word = port_write_word;
}

void port_pause() { port_access_table.write_byte(0, 0x80); }
