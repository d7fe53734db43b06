#pragma once
// TFormProgress: the small modal window an update runs behind. Created
// hidden at start-up; UI thread only, except where a comment says otherwise.
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;
typedef struct _GtkBuilder GtkBuilder;
typedef struct _GMainLoop GMainLoop;

namespace tessaly::ui {

class TFormProgress {
 public:
  static TFormProgress* Create(GtkWindow* owner);
  static TFormProgress* Instance();

  // Readies the window for a new run (the update has not finished).
  void Reset();
  // Shows the window modally and returns when it has closed; returns at
  // once when Finish came first.
  void ShowModal();
  // Position 0..100 and the label "正在更新，请稍后...N%" (translated).
  void SetProgress(int percent);
  // Closes the window (or keeps it from opening).
  void Finish();

 private:
  TFormProgress() = default;
  void OnFormCreate() {}
  void OnFormShow() {}
  GtkBuilder* builder_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* bar_ = nullptr;
  GtkWidget* label_ = nullptr;
  GMainLoop* modalLoop_ = nullptr;
  bool finished_ = false;
};

}  // namespace tessaly::ui
