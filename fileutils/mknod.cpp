// The mknod applet: creates FIFOs and device nodes.
#include "fileutils/fileutils.h"

// Turns the operands into a file type and device number for one mknod call. The mode helper must
// run first: it parses the options, and the operands are counted from the optind this leaves.
mode_t getopt_mk_fifo_nod(int, char** argv)
{
    char* mode_text = nullptr;
    mode_t mode = 0666;
    // A mode that does not parse is ignored, as it always was.
    if ((getopt32(argv, "m:", &mode_text) & 1) && kx_parse_mode(mode_text, &mode))
        umask(0);
    return mode;
}

int mknod_main(int argc, char** argv)
{
    mode_t mode = getopt_mk_fifo_nod(argc, argv);
    char** args = argv + optind;
    int count = argc - optind;
    if (count < 2)
        kx_show_usage();
    mode_t type;
    switch (args[1][0]) {
    case 'p':
        type = S_IFIFO;
        break;
    case 'c':
    case 'u':
        type = S_IFCHR;
        break;
    case 'b':
        type = S_IFBLK;
        break;
    default:
        kx_show_usage();
    }
    dev_t dev = 0;
    if (type == S_IFIFO) {
        if (count != 2)
            kx_show_usage();
    } else {
        if (count != 4)
            kx_show_usage();
        // The limits are the largest 12-bit and 20-bit numbers, 2^12 - 1 and 2^20 - 1.
        unsigned major = xatoul_range(args[2], 0, 4095);
        unsigned minor = xatoul_range(args[3], 0, 1048575);
        dev = kx_makedev(major, minor);
    }
    // Without a parsed -m the umask still applies: 0666 under 022 gives 0644.
    if (mknod(args[0], type | mode, dev) < 0)
        kx_simple_perror_msg_and_die(args[0]);
    return 0;
}
