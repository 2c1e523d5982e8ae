/* Added to the linker's default script for kaltrop: the exit code (.fini)
 * goes beside the start code (.init) instead of after all the rest of the
 * code, so that an applet's exit does not fault in a page of code of its
 * own. */
SECTIONS
{
  .fini : { KEEP (*(SORT_NONE(.fini))) }
}
INSERT AFTER .init;
