// The program entry. The batch modes and the window come with their own sources.
#include <csignal>

#include "foundation/GlobalTasks.h"
#include "foundation/GlobalUtil.h"
#include "foundation/ProcessServices.h"

#ifndef KORV_VERSION
#define KORV_VERSION "0.1"
#endif

static const char kUsageText[] =
    "\n"
    "------------------------------------------------\n"
    "Korvantis Version = " KORV_VERSION "\n"
    "\n"
    "------------------------------------------------\n"
    "Korvantis sfm[options] input output.nvm [user_data_path]\n"
    "options = [match_option][sfm_option][misc_option][mvs_option]\n"
    "match_option = [+pairs/+import/+subset/+nomatch/]\n"
    "    +pairs:   match image pairs from [user_data_path];\n"
    "              use @range,step as path for sequence mode;\n"
    "    +import:  load feature matches from [user_data_path]; \n"
    "    +subset:  enable preemptive feature matching when\n"
    "              #images >= param_preemptive_switch;\n"
    "    +nomatch: reconstruction without feature matching;\n"
    "    default:  compute missing pairwise matches. \n"
    "sfm_option = [+resume/+add/+skipsfm/+loadnvm/]\n"
    "    +resume:  load NVM file, try add new images from \n"
    "              [input].txt, and grow the existing models;\n"
    "    +add:     load NVM file, and find more points and\n"
    "              projections for the existing models;\n"
    "    +loadnvm: load NVM file and skip feature matching;\n"
    "    +skipsfm: skip sparse and dense reconstruction;\n"
    "    default:  run regular sparse reconstruction.\n"
    "misc_option = [+k=fx,cx,fy,cy/+shared][+sort][+gcp][+fixcam][+merge]\n"
    "    +k:       fixed calibration, e.g. +k=1024,800,1024,600;\n"
    "    +shared:  enforce shared calibration in the end;\n"
    "    +sort:    keep the input image order in the output NVM;\n"
    "    +gcp:     load [input].gcp and transform the 3D model.\n"
    "    +fixcam:  keep existing cameras unmodified.\n"
    "    +merge:   try model merging after sparse reconstruction\n"
    "mvs_option = [+pmvs/+cmvs/+cmp/]\n"
    "    +cmvs:    undistort images, run CMVS/genOption, skip PMVS;\n"
    "    +pmvs:    undistort images, run CMVS/genOption/PMVS;\n"
    "    +cmp:     undistort images, write p-matrices for CMP-MVS;\n"
    "    default: skip the entire dense reconstruction.\n"
    "The <input> can be the following: \n"
    "    a .txt file containing relative/absolute image paths,\n"
    "    a folder path to look for .jpg files, or\n"
    "    an existing NVM file.\n"
    "\n"
    "------------------------------------------------\n"
    "Korvantis listen[+log] port \n"
    "    Start the GUI and listen to a socket port for UI commands,\n"
    "    which simulate menu clicks. Each command should in the form \n"
    "    of \"id[c][s] [argument]\\n\". The [id] is an integer that \n"
    "    corresponds to a menu item, for which the complete list \n"
    "    can be found in the sample ui.ini file. The optional flag \n"
    "    [c][s] corresponds CTRL and SHIFT press; The [argument] is \n"
    "    for the input string like filepath.\n"
    "    Log messages will be send to client if +log is specified\n"
    "\n"
    "------------------------------------------------\n"
    "Korvantis sfm[export_options] input output.txt\n"
    "    +exportp: export putative feature matches\n"
    "    +exportf: export F-matrix inlier matches\n"
    "\n"
    "------------------------------------------------\n"
    "Korvantis brinvex[+ascii] image_list_file\n"
    "    Detect features for a list of images\n";

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  GlobalUtil::InitGlobalUtil();
  signal(SIGSEGV, FaultHandler);
  GlobalTasks::InitLogWindow(nullptr, 0);
  GlobalTasks::GlobalPrintSTR(kUsageText);
  GlobalTasks::TerminateLogWindow();
  return 0;
}
