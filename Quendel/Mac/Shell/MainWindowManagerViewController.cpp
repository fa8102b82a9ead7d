/*
 * Gives the section pages of the main window their common working parts. The window calls
 * loadViewIfNeeded before it shows a page; that builds the widgets, joins the page to the shared
 * command router for Delete and then runs awakeFromNib. Filters set on a page stay separate until
 * combinedFilterPredicate joins them. The group predicates turn a group's members into a test on a
 * record's person, and a public group's members are first looked up through the shared settings
 * and the page's context. A filler text gets a helper object that moves it whenever the views
 * around it change.
 */
#include "Mac/Shell/MainWindowManagerViewController.h"

#include "QuendelKit/Entities/Person.h"
#include "QuendelKit/Entities/PrivateGroups.h"
#include "QuendelKit/Settings/SharedSettingController.h"

#include "platform/store/ManagedObjectContext.h"
#include "platform/ui/CommandRouter.h"
#include "platform/ui/Popover.h"

#include <QEvent>

namespace {

// Keeps a filler text where addTextFieldForFillerText put it while the views around it move or resize.
class FillerTextPlacer : public QObject
{
public:
    // The placer is a child of the filler, so it goes when the filler does and nobody has to keep
    // a pointer to it.
    FillerTextPlacer(QWidget *filler, QWidget *main, QWidget *leading, QWidget *trailing)
        : QObject(filler), m_filler(filler), m_main(main), m_leading(leading), m_trailing(trailing)
    {
        for (QWidget *w : {main, leading, trailing}) {
            if (w)
                w->installEventFilter(this);
        }
        place();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The event is only watched, not consumed: the views still get their own resize, move and
        // show events.
        if (event->type() == QEvent::Resize || event->type() == QEvent::Move || event->type() == QEvent::Show)
            place();
        return QObject::eventFilter(watched, event);
    }

private:
    std::optional<QRect> rectOf(QWidget *view) const
    {
        // No rect makes fillerTextRect fall back to the main view's edge. That covers a view that
        // was not given, one deleted since, and the main view passed as its own neighbour. Other
        // views must lie inside the main view, as mapTo needs an ancestor.
        if (!view || view == m_main)
            return std::nullopt;
        return QRect(view->mapTo(m_main, QPoint(0, 0)), view->size());
    }

    void place()
    {
        if (!m_filler || !m_main)
            return;
        m_filler->setGeometry(
            MainWindowManagerViewController::fillerTextRect(m_main->size(), rectOf(m_leading), rectOf(m_trailing)));
    }

    QPointer<QWidget> m_filler;
    QPointer<QWidget> m_main;
    QPointer<QWidget> m_leading;
    QPointer<QWidget> m_trailing;
};

} // namespace

MainWindowManagerViewController::MainWindowManagerViewController(const QString &nibName, ContextPtr context,
                                                                 QWidget *parent)
    : QWidget(parent), m_nibName(nibName), m_context(std::move(context))
{
    setObjectName(nibName);
    // Keys reach the section once a click puts the keyboard there; Tab passes by the bare area, which
    // shows no focus and takes no typing.
    setFocusPolicy(Qt::ClickFocus);
}

MainWindowManagerViewController::~MainWindowManagerViewController() = default;

platform::ui::Popover *MainWindowManagerViewController::contentPopover() const
{
    return m_contentPopover;
}

void MainWindowManagerViewController::setContentPopover(platform::ui::Popover *popover)
{
    m_contentPopover = popover;
}

platform::ui::Popover *MainWindowManagerViewController::createPopoverWithViewController(QWidget *controller)
{
    auto *popover = new platform::ui::Popover(this);
    popover->setBehavior(platform::ui::Popover::Behavior::Transient);
    popover->setAnimates(true);
    popover->setContentWidget(controller);
    // Passing this as the context ends the connection when the section is destroyed, so
    // popoverDidClose is not called on a section that has gone.
    connect(popover, &platform::ui::Popover::didClose, this, [this, popover] { popoverDidClose(popover); });
    return popover;
}

QRect MainWindowManagerViewController::fillerTextRect(const QSize &mainSize, const std::optional<QRect> &leading,
                                                      const std::optional<QRect> &trailing)
{
    // With a main view 1000 wide, a leading view at 0 of width 250 and a trailing view at 700, the
    // result starts at 250 and is 450 wide and 120 high. Without the trailing view it is 750 wide
    // and 40 high. Views that overlap give width 0, not a negative one.
    const int left = leading ? leading->x() + leading->width() : 0;
    const int right = trailing ? trailing->x() : mainSize.width();
    const int height = trailing ? 120 : 40;
    return QRect(left, 0, qMax(0, right - left), height);
}

void MainWindowManagerViewController::addTextFieldForFillerText(QWidget *filler, QWidget *mainView,
                                                                QWidget *leadingView, QWidget *trailingView)
{
    if (!filler || !mainView)
        return;
    filler->setParent(mainView);
    new FillerTextPlacer(filler, mainView, leadingView, trailingView);
    // setParent hides a widget, so it has to be shown again; raise puts it above the siblings
    // already in the main view.
    filler->show();
    filler->raise();
    m_showingFillerText = true;
}

void MainWindowManagerViewController::loadViewIfNeeded()
{
    if (m_viewLoaded)
        return;
    // Set before loadView, so that a call coming back here while the widgets are being built
    // returns at once.
    m_viewLoaded = true;
    loadView();
    // Asked here and not in the constructor, where a virtual call would not yet reach the
    // section's own override.
    if (handlesDeleteCommand()) {
        auto &router = platform::ui::CommandRouter::shared();
        router.addHandler(this, QStringLiteral("delete:"), [this](QObject *sender) { performDelete(sender); });
        // The command's name is ignored: validateMenuItem alone decides, from the item it is
        // given.
        router.setValidator(this, [this](const QString &, QAction *item) {
            platform::ui::CommandState state;
            state.enabled = validateMenuItem(item);
            return state;
        });
    }
    awakeFromNib();
}

std::optional<platform::store::Predicate> MainWindowManagerViewController::combinedFilterPredicate() const
{
    std::vector<Predicate> parts;
    for (const std::optional<Predicate> *filter :
         {&m_dateFilterPredicate, &m_titleFilterPredicate, &m_searchPredicate, &m_contactsFilterPredicate}) {
        if (filter->has_value())
            parts.push_back(**filter);
    }
    // No filter set gives no predicate at all, so callers must tell "unfiltered" from a predicate
    // that matches nothing.
    if (parts.empty())
        return std::nullopt;
    return Predicate::andOf(std::move(parts));
}

namespace {
platform::store::Predicate personInList(const QList<Person *> &people)
{
    std::vector<platform::store::ObjectRef> refs;
    refs.reserve(people.size());
    for (const Person *person : people)
        refs.push_back(platform::store::ObjectRef::fromObjectID(person->objectID(), person));
    return platform::store::Predicate::in(QStringLiteral("person"), refs);
}
} // namespace

platform::store::Predicate MainWindowManagerViewController::predicateForPrivateGroup(const PrivateGroups *group)
{
    // A null group becomes an empty member list, which still yields a predicate and not an absent
    // filter.
    return personInList(group ? group->members() : QList<Person *>());
}

platform::store::Predicate MainWindowManagerViewController::predicateForPublicGroup(
    const QStringList &memberUniqueIds) const
{
    return personInList(personsListForPublicGroup(memberUniqueIds));
}

QList<Person *> MainWindowManagerViewController::personsListForPublicGroup(const QStringList &memberUniqueIds) const
{
    QList<Person *> people;
    if (!m_context)
        return people;
    const SharedSettingController &settings = SharedSettingController::sharedSettings();
    for (const QString &uniqueId : memberUniqueIds) {
        const platform::store::ManagedObjectID objectID = settings.objectIDForContactReferenceID(uniqueId);
        if (objectID.isNull())
            continue;
        // An object that no longer exists or is not a Person is left out. Duplicates are not
        // removed: two identifiers linked to one contact list that person twice.
        if (auto *person = dynamic_cast<Person *>(m_context->existingObjectWithID(objectID)))
            people.append(person);
    }
    return people;
}

bool MainWindowManagerViewController::saveContext()
{
    if (!m_context)
        return false;
    // The error's details stay here; the caller learns only whether the save succeeded, and a
    // section without a context counts as failed.
    platform::core::QDError error;
    return m_context->save(&error);
}
