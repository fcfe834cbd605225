// The bare single-threaded cost of one road frame on this CPU: the demo detector's forward plus
// one reader forward per plate box the detector accepts, each forward on one OpenCV thread, in CPU
// time of the calling thread. Also the components' own single-threaded cost a frame (detector
// prepare + infer, reader infer), for comparison. A driver that prints figures; the capacity run
// reads its last line.
//
// Every `stride`-th frame of each video is measured, up to `frames` a video, so that the plates a
// frame are those of the whole videos a capacity run plays, not of their first seconds.
//
//   demo_frame_cost [frames a video, default 250] [stride, default 1] [video ..., default demo/road.mp4]
#include <opencv2/dnn.hpp>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "qo_common/video/IVideoSource.h"
#include "qo_common/yolo/MultisizeYoloDetector.h"
#include "src/components/ComponentFactory.h"
#include "src/components/YoloComponent.h"
#include "tests/demo/DemoFiles.h"
#include "trt/TRTInferer.h"
#include "trt/TRTOnnxBuilder.h"

namespace {

using nlohmann::json;

double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

struct FrameCost {
    long frames = 0;
    long plates = 0;
    double detectorForward = 0;
    double readerForward = 0;
    double components = 0;
};

}  // namespace

int main(int argc, char** argv) {
    try {
        const long maxFrames = argc > 1 ? std::stol(argv[1]) : 250;
        const long stride = argc > 2 ? std::max(1L, std::stol(argv[2])) : 1;
        std::vector<std::string> videos(argv + std::min(argc, 3), argv + argc);
        if (videos.empty()) {
            videos.push_back(demo_files::sourcePath("demo/road.mp4"));
        }
        cv::setNumThreads(1);
        const json config = demo_files::demoConfig();
        const std::string models = demo_files::sourcePath("demo/models");
        json detectorNetwork = demo_files::networkOfType(config, "yolo");
        json readerNetwork = demo_files::networkOfType(config, "PlateReaderV3Colored");
        detectorNetwork["model"]["definition"]["path"] = models;
        readerNetwork["model"]["definition"]["path"] = models;
        readerNetwork["destinations"] = json::array();
        detectorNetwork["destinations"] = json::array();
        // The reader's syntax files and engine cache are relative to the working directory.
        for (std::string& video : videos) {
            video = std::filesystem::absolute(video).string();
        }
        const auto scratch = std::filesystem::temp_directory_path() / "demo_frame_cost";
        std::filesystem::create_directories(scratch / "syntaxes");
        for (const char* f : {"default-syntax.json", "watchlist.json"}) {
            std::filesystem::copy_file(demo_files::sourcePath(std::string("syntaxes/") + f),
                                       scratch / "syntaxes" / f,
                                       std::filesystem::copy_options::overwrite_existing);
        }
        std::filesystem::current_path(scratch);
        auto detector = ComponentFactory::create("yolo", detectorNetwork);
        auto reader = ComponentFactory::create("PlateReaderV3Colored", readerNetwork);
        const cv::Size input = dynamic_cast<YoloComponent&>(*detector).detector()->inputSize();

        cv::dnn::Net detectorNet = cv::dnn::readNetFromONNX(
            models + "/" + detectorNetwork["model"]["definition"]["cfg"].get<std::string>());
        const auto outputs = detectorNet.getUnconnectedOutLayersNames();
        TRTOnnxBuilder readerModel(
            models + "/" +
                readerNetwork["model"]["definition"]["content"]["files"]["weights"].get<std::string>(),
            "");
        TRTInferer readerNet(readerModel.getEngine(), readerModel.dims(), 1);
        const std::vector<float> readerInput(readerNet.inputVolume(), 0.5f);

        FrameCost cost;
        std::vector<cv::Mat> outs;
        for (const std::string& video : videos) {
            ek::VideoSourceSettings settings;
            settings.configure(config.at("sources").at(0));
            settings.uri = video;
            settings.type = "file";
            settings.restart = 0;
            settings.pacing = false;
            settings.plateWidth = {40, 640};  // as the capacity run's sources
            auto source = ek::createVideoSource(settings);
            source->open();
            for (long seen = 0, measured = 0; measured < maxFrames; ++seen) {
                auto frame = source->getFrame();
                if (frame->poison || frame->frame->image.empty()) {
                    break;
                }
                if (seen % stride != 0) {
                    continue;
                }
                ++measured;
                double t0 = threadCpuMs();
                detector->prepare(frame);
                detector->infer(frame);
                reader->prepare(frame);
                reader->infer(frame);
                cost.components += threadCpuMs() - t0;
                cost.plates += static_cast<long>(frame->yoloInfo.size());

                int dims[] = {1, 3, input.height, input.width};
                cv::Mat blob(4, dims, CV_32F, cv::Scalar(0.5));
                double t1 = threadCpuMs();
                detectorNet.setInput(blob);
                detectorNet.forward(outs, outputs);
                double t2 = threadCpuMs();
                (void)readerNet.infer(readerInput);
                double t3 = threadCpuMs();
                if (cost.frames++ > 0) {  // the first forwards warm up
                    cost.detectorForward += t2 - t1;
                    cost.readerForward += t3 - t2;
                }
            }
            source->stop();
        }
        if (cost.frames < 2) {
            throw std::runtime_error("fewer than two frames in the videos");
        }
        const double n = static_cast<double>(cost.frames);
        const double detMs = cost.detectorForward / (n - 1);
        const double readMs = cost.readerForward / (n - 1);
        const double platesPerFrame = static_cast<double>(cost.plates) / n;
        std::printf(
            "components single-threaded: %.2f ms CPU a frame (%ld frames of %zu videos, %.2f plates a "
            "frame)\n",
            cost.components / n, cost.frames, videos.size(), platesPerFrame);
        std::printf(
            "bare single-threaded forward: detector %.2f ms, reader %.2f ms a plate, %.2f plates a frame: "
            "%.2f ms CPU a frame\n",
            detMs, readMs, platesPerFrame, detMs + platesPerFrame * readMs);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo_frame_cost: %s\n", e.what());
        return 1;
    }
}
